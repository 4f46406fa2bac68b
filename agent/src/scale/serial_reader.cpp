/*
 * Turns what a scale sends over a serial port into one weight reading. read_serial_scale opens the
 * port it is given, collects bytes until a line end, silence or end of input completes the line,
 * and hands the text to parse_line. That checks the encoding first, because the later steps work
 * on characters, then looks for status tokens in an upper-cased copy and for number and unit in
 * the trimmed text itself. No state is kept between calls, and failures return as ScaleError
 * values.
 */
#include "scale/serial_reader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <string>

#include <boost/locale/utf.hpp>

#include "base/text.h"

namespace vulo::scale {
namespace {

// Upper case is required: has_any_token compares exactly, and parse_line passes it the upper-cased
// line, so a lower-case entry here would never match.
constexpr std::array<std::string_view, 2> kStableTokens = {"ST", "STABLE"};
constexpr std::array<std::string_view, 2> kUnstableTokens = {"US", "UNSTABLE"};
constexpr std::array<std::string_view, 2> kNetTokens = {"NT", "NET"};

// Does not depend on the C locale and is defined for negative char values, unlike std::isalnum.
// Bytes of non-ASCII characters give false and so split tokens.
bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

class SteadyClock final : public MonotonicClock {
 public:
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
};

// Why `bytes` is not UTF-8, or nothing when it is.
std::optional<std::string> utf8_fault(std::string_view bytes) {
  namespace utf = boost::locale::utf;
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  while (p != end) {
    // Taken before decode advances p, so the message names the first byte of the bad sequence: for
    // "1 kg " followed by E2 82 that is 5, not 7.
    const std::size_t at = static_cast<std::size_t>(p - bytes.data());
    const utf::code_point c = utf::utf_traits<char>::decode(p, end);
    if (c == utf::incomplete) return "incomplete utf-8 byte sequence from index " + std::to_string(at);
    if (c == utf::illegal) return "invalid utf-8 sequence from index " + std::to_string(at);
  }
  return std::nullopt;
}

// The upper-cased line as far as the status tokens can see it. Tokens are
// ASCII and every non-ASCII character separates segments, so full Unicode
// upper-casing only matters for the few characters whose upper case holds
// ASCII letters (the sharp s, the dotless i, the long s, the ligatures, ...);
// every other non-ASCII character becomes a blank. The list is complete for
// the full case mappings of Unicode 14.
std::string upper_for_tokens(std::string_view utf8) {
  namespace utf = boost::locale::utf;
  std::string out;
  // No replacement below is longer than the UTF-8 bytes it stands for (two for U+00DF and "SS",
  // three for U+FB03 and "FFI"), so the text never outgrows this.
  out.reserve(utf8.size());
  const char* p = utf8.data();
  const char* const end = p + utf8.size();
  while (p != end) {
    // Expects valid UTF-8, which parse_line ensures by running utf8_fault first. An error value
    // from decode would end up as a blank.
    const utf::code_point c = utf::utf_traits<char>::decode(p, end);
    if (c < 0x80) {
      const char a = static_cast<char>(c);
      out += (a >= 'a' && a <= 'z') ? static_cast<char>(a - 'a' + 'A') : a;
      continue;
    }
    // A blank inside a replacement stands for the non-ASCII part of the upper case and ends the
    // segment there: "s" followed by U+1E97 becomes "ST ", which matches the token ST.
    switch (c) {
      case 0x00DF: out += "SS"; break;
      case 0x0131: out += "I"; break;
      case 0x0149: out += " N"; break;
      case 0x017F: out += "S"; break;
      case 0x01F0: out += "J "; break;
      case 0x1E96: out += "H "; break;
      case 0x1E97: out += "T "; break;
      case 0x1E98: out += "W "; break;
      case 0x1E99: out += "Y "; break;
      case 0x1E9A: out += "A "; break;
      case 0xFB00: out += "FF"; break;
      case 0xFB01: out += "FI"; break;
      case 0xFB02: out += "FL"; break;
      case 0xFB03: out += "FFI"; break;
      case 0xFB04: out += "FFL"; break;
      case 0xFB05:
      case 0xFB06: out += "ST"; break;
      default: out += ' '; break;
    }
  }
  return out;
}

struct FoundWeight {
  double value;
  std::size_t end;  // index just past the number
};

// Takes the first run of sign, digits and at most one point that holds a digit and converts as a
// whole. In "--5" the first sign is ended by the second, which is skipped with it, so the result
// is 5 and not -5.
std::optional<FoundWeight> find_weight(std::string_view raw) {
  std::size_t i = 0;
  while (i < raw.size()) {
    const char first = raw[i];
    if (!is_digit(first) && first != '+' && first != '-' && first != '.') {
      ++i;
      continue;
    }
    const std::size_t start = i;
    bool seen_point = first == '.';
    bool seen_digit = is_digit(first);
    std::size_t j = i + 1;
    for (; j < raw.size(); ++j) {
      const char c = raw[j];
      if (is_digit(c)) {
        seen_digit = true;
      } else if (c == '.' && !seen_point) {
        seen_point = true;
      } else {
        break;
      }
    }
    if (seen_digit) {
      std::string_view number = raw.substr(start, j - start);
      // std::from_chars accepts a leading minus but rejects a plus.
      if (number.front() == '+') number.remove_prefix(1);
      double value = 0.0;
      const auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
      if (ec == std::errc() && ptr == number.data() + number.size()) return FoundWeight{value, j};
    }
    // The character that ended the candidate never starts one itself.
    i = j + 1;
  }
  return std::nullopt;
}

// Matches a prefix, not a whole word, so "gross" counts as "g", while "ounces" matches nothing.
// The result has the lower-case spelling of the list, however the scale wrote it.
std::string unit_after(std::string_view rest) {
  rest = text::trim_unicode(rest);
  for (std::string_view unit : {"kg", "g", "lb", "oz"}) {
    if (text::starts_with_ignore_ascii_case(rest, unit)) return std::string(unit);
  }
  return "unknown";
}

Result<backend::ScaleReading, backend::ScaleError> parse_line(std::string_view line, const ids::WallClock& wall) {
  if (auto fault = utf8_fault(line)) return backend::ScaleError::read(std::move(*fault));
  const std::string_view raw = text::trim_unicode(line);
  if (raw.empty()) return backend::ScaleError::no_reading();

  const std::string upper = upper_for_tokens(raw);
  backend::ScaleReading reading;
  // An unstable mark overrides a stable one, and a line without either mark is not stable.
  reading.stable = has_any_token(upper, kStableTokens) && !has_any_token(upper, kUnstableTokens);
  reading.net = has_any_token(upper, kNetTokens);

  const auto weight = find_weight(raw);
  if (!weight) return backend::ScaleError::invalid_reading("could not find weight in '" + std::string(raw) + "'");
  reading.weight = weight->value;
  reading.unit = unit_after(raw.substr(weight->end));
  reading.raw = std::string(raw);
  reading.captured_at_unix_ms = ids::now_unix_ms(wall);
  return reading;
}

// Start of reading plus the line-ends-only bound, saturating far in the future.
std::chrono::steady_clock::time_point line_end_deadline(std::chrono::steady_clock::time_point start,
                                                        std::uint64_t read_timeout_ms) {
  // Dividing the limit avoids overflow in the comparison: 1200 ms gives a bound of 4800 ms, while
  // time-outs from 250'000'000'000 ms up get kFarMs.
  constexpr std::uint64_t kFarMs = 1'000'000'000'000;  // some 31 years, well inside the clock's range
  const std::uint64_t bound =
      read_timeout_ms >= kFarMs / kLineEndOnlyTimeouts ? kFarMs : read_timeout_ms * kLineEndOnlyTimeouts;
  return start + std::chrono::milliseconds(static_cast<std::int64_t>(bound));
}

}  // namespace

const MonotonicClock& monotonic_clock() {
  static const SteadyClock clock;
  return clock;
}

// Case matters, so callers upper-case first. Adjacent separators give empty segments, which are
// skipped; in "A,,STABLE" the segments start at 0, 2 and 3.
bool has_any_token(std::string_view text, std::span<const std::string_view> tokens) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = start;
    while (end < text.size() && is_ascii_alnum(text[end])) ++end;
    const std::string_view segment = text.substr(start, end - start);
    if (!segment.empty() && std::find(tokens.begin(), tokens.end(), segment) != tokens.end()) return true;
    start = end + 1;
  }
  return false;
}

Result<backend::ScaleReading, backend::ScaleError> read_serial_scale(const config::ScaleConfig& scale,
                                                                     SerialPorts& ports, const MonotonicClock& clock,
                                                                     const ids::WallClock& wall) {
  const config::SerialScaleConfig& serial = scale.serial;
  auto opened = ports.open(serial_device_name(serial.port), {serial.baud_rate, serial.read_timeout_ms});
  if (!opened) return backend::ScaleError::open(opened.error());
  // The port closes when `port` goes out of scope, on every road below.
  const std::unique_ptr<SerialPort> port = std::move(*opened);

  // Counted from after the open, so time spent opening the port does not shorten it.
  const auto deadline = line_end_deadline(clock.now(), serial.read_timeout_ms);
  std::string line;
  // The length check runs after the append, so the line can briefly hold one byte above the limit.
  line.reserve(kMaxLineBytes + 1);
  for (;;) {
    const ByteRead got = port->read_byte();
    if (got.status == ByteRead::Status::Byte) {
      if (got.byte == '\r' || got.byte == '\n') {
        if (!line.empty()) break;
        // Checked at line ends alone: silence ends through the read's own time-out, and text runs
        // into a line end or the length limit.
        if (clock.now() >= deadline) return backend::ScaleError::read("Operation timed out");
        continue;
      }
      line += static_cast<char>(got.byte);
      if (line.size() > kMaxLineBytes) return backend::ScaleError::read("scale reading exceeded 256 bytes");
      continue;
    }
    // Silence or end of input completes a line already begun. A failed read discards it, since the
    // rest may be missing.
    if (!line.empty() && got.status != ByteRead::Status::Failed) break;
    switch (got.status) {
      case ByteRead::Status::TimedOut: return backend::ScaleError::read("Operation timed out");
      case ByteRead::Status::EndOfInput: return backend::ScaleError::read("scale sent no data");
      default: return backend::ScaleError::read(got.error);
    }
  }
  return parse_line(line, wall);
}

}  // namespace vulo::scale
