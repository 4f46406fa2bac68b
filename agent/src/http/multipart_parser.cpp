/*
 * Splits a multipart/form-data body into parts with a state machine over one buffer, and turns a
 * text part's bytes into UTF-8. feed() and feed_owned() only store bytes and feed_end() only sets
 * a flag; next() does the work, moving from state to state until it has an event to report. pos_
 * marks the first unused byte and scan_, never before it, where the next search resumes, so the
 * two must be moved together. Header values are gathered raw, since later lines may extend them,
 * and are taken apart when the blank line arrives. What cannot be decided yet stays in the buffer
 * until more input comes.
 */
#include "http/multipart_parser.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/text.h"

namespace vulo::http {
namespace {

constexpr std::string_view kNoBoundary = "the body holds no boundary";
constexpr std::string_view kEndedEarly = "the body ends before the closing boundary";
constexpr std::string_view kBadBoundaryLine = "a boundary is followed by something other than a line break";
constexpr std::string_view kBadHeader = "a part header line is malformed";
// The number is kMaxPartHeaderBytes written out, so the two must change together.
constexpr std::string_view kHeadersTooLarge = "a part's headers are larger than 16384 bytes";

bool is_blank_char(char c) { return c == ' ' || c == '\t'; }

using text::trim_blanks;

// Calls `each(name, value)` for the parameters of a header value, from its
// first ';' on. Browsers write a quote inside a quoted value as %22 and
// leave backslashes alone, so a quoted value runs to the next quote, without
// escapes; what follows it up to the next ';' is dropped. A value whose
// closing quote is missing runs to the end.
template <class Each>
void for_each_parameter(std::string_view value, Each&& each) {
  // What stands before the first ';' (form-data, text/plain) is no parameter. For `form-data;
  // filename="a;b\c.pdf" ; name="n"x; other` the calls are (filename, a;b\c.pdf) and (name, n).
  // The views passed on point into `value`.
  std::size_t i = value.find(';');
  if (i == std::string_view::npos) return;
  const std::size_t size = value.size();
  while (i < size) {
    while (i < size && (value[i] == ';' || is_blank_char(value[i]))) ++i;
    const std::size_t name_start = i;
    while (i < size && value[i] != '=' && value[i] != ';') ++i;
    const std::string_view name = trim_blanks(value.substr(name_start, i - name_start));
    // The index stays on the ';', which the top of the loop skips.
    if (i == size || value[i] == ';') continue;  // a parameter without a value
    ++i;
    while (i < size && is_blank_char(value[i])) ++i;
    std::string_view parameter;
    if (i < size && value[i] == '"') {
      ++i;
      // A missing quote gives npos, which min() turns into the end of the value.
      const std::size_t close = std::min(value.find('"', i), size);
      parameter = value.substr(i, close - i);
      i = close;
      while (i < size && value[i] != ';') ++i;
    } else {
      const std::size_t start = i;
      while (i < size && value[i] != ';') ++i;
      // Only the outer blanks go: `filename=a b.PNG ` gives `a b.PNG`.
      parameter = trim_blanks(value.substr(start, i - start));
    }
    each(name, parameter);
  }
}

// The first match wins, though the walk goes on to the end. The result is a view into `value` and
// may be empty, which differs from an absent parameter.
std::optional<std::string_view> parameter_of(std::string_view value, std::string_view wanted) {
  std::optional<std::string_view> found;
  for_each_parameter(value, [&](std::string_view name, std::string_view parameter) {
    if (!found && text::eq_ignore_ascii_case(name, wanted)) found = parameter;
  });
  return found;
}

enum class Encoding : std::uint8_t { Utf8, Utf16Le, Utf16Be, Windows1252 };

// The labels of the Encoding Standard for the encodings known here.
std::optional<Encoding> encoding_for_label(std::string_view label) {
  while (!label.empty() && std::strchr(" \t\n\f\r", label.front()) != nullptr) label.remove_prefix(1);
  while (!label.empty() && std::strchr(" \t\n\f\r", label.back()) != nullptr) label.remove_suffix(1);
  struct Label {
    std::string_view name;
    Encoding encoding;
  };
  // Names are in lower case and compared without regard to case. The plain names "unicode" and
  // "utf-16" mean little endian.
  static constexpr Label kLabels[] = {
      {"unicode-1-1-utf-8", Encoding::Utf8},
      {"unicode11utf8", Encoding::Utf8},
      {"unicode20utf8", Encoding::Utf8},
      {"utf-8", Encoding::Utf8},
      {"utf8", Encoding::Utf8},
      {"x-unicode20utf8", Encoding::Utf8},
      {"unicodefffe", Encoding::Utf16Be},
      {"utf-16be", Encoding::Utf16Be},
      {"csunicode", Encoding::Utf16Le},
      {"iso-10646-ucs-2", Encoding::Utf16Le},
      {"ucs-2", Encoding::Utf16Le},
      {"unicode", Encoding::Utf16Le},
      {"unicodefeff", Encoding::Utf16Le},
      {"utf-16", Encoding::Utf16Le},
      {"utf-16le", Encoding::Utf16Le},
      {"ansi_x3.4-1968", Encoding::Windows1252},
      {"ascii", Encoding::Windows1252},
      {"cp1252", Encoding::Windows1252},
      {"cp819", Encoding::Windows1252},
      {"csisolatin1", Encoding::Windows1252},
      {"ibm819", Encoding::Windows1252},
      {"iso-8859-1", Encoding::Windows1252},
      {"iso-ir-100", Encoding::Windows1252},
      {"iso8859-1", Encoding::Windows1252},
      {"iso88591", Encoding::Windows1252},
      {"iso_8859-1", Encoding::Windows1252},
      {"iso_8859-1:1987", Encoding::Windows1252},
      {"l1", Encoding::Windows1252},
      {"latin1", Encoding::Windows1252},
      {"us-ascii", Encoding::Windows1252},
      {"windows-1252", Encoding::Windows1252},
      {"x-cp1252", Encoding::Windows1252},
  };
  for (const Label& known : kLabels) {
    if (text::eq_ignore_ascii_case(label, known.name)) return known.encoding;
  }
  // The caller treats an unknown label like a missing one and reads UTF-8.
  return std::nullopt;
}

// Example for three bytes: U+20AC gives E2 82 AC. Surrogates are not checked for here, so callers
// have to replace them first.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

constexpr char32_t kReplacement = 0xFFFD;

std::string decode_utf16(std::string_view bytes, bool big_endian) {
  std::string out;
  out.reserve(bytes.size());
  // Reads two bytes, so the caller must make sure that i + 1 is inside. The casts to unsigned char
  // keep bytes from 0x80 up from turning negative.
  const auto unit_at = [&](std::size_t i) {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    return static_cast<char32_t>(big_endian ? (a << 8 | b) : (b << 8 | a));
  };
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) {
    const char32_t unit = unit_at(i);
    // A high surrogate needs a whole second unit after it, up to byte i + 3.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < bytes.size()) {
      const char32_t low = unit_at(i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // D83D DE00: 0x3D << 10 is 0xF400, plus 0x200 and 0x10000 makes U+1F600.
        append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        // Steps over the low half; the loop itself steps over the high one.
        i += 2;
        continue;
      }
    }
    // A surrogate without its partner is replaced alone, and the unit after it is then read on its
    // own merits.
    append_utf8(out, unit >= 0xD800 && unit <= 0xDFFF ? kReplacement : unit);
  }
  if (i < bytes.size()) append_utf8(out, kReplacement);  // half a code unit
  return out;
}

std::string decode_windows_1252(std::string_view bytes) {
  // 0x80 to 0x9F; every other byte is the code point of its value.
  static constexpr std::array<char16_t, 32> kHigh = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
  };
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    // Byte 0x80 becomes U+20AC, while 0x81 stays U+0081 and 0xE9 stays U+00E9.
    append_utf8(out, b >= 0x80 && b <= 0x9F ? kHigh[b - 0x80] : char32_t{b});
  }
  return out;
}

}  // namespace

// `boundary` must hold no CR, as find_delimiter() relies on that. The CRLF put into the buffer
// makes a body that starts with `--XyZ` match, while `x--XyZ` does not.
MultipartParser::MultipartParser(std::string_view boundary)
    // The body's first line counts as one that follows a line break, so the
    // first boundary needs no separate search.
    : delimiter_("\r\n--" + std::string(boundary)), buffer_("\r\n") {}

void MultipartParser::feed(std::string_view bytes) {
  // The view points into buffer_, which the calls below may move or overwrite.
  data_ = {};
  // Input after the end or a fault is dropped, so the buffer stops growing.
  if (state_ == State::End || state_ == State::Error) return;
  if (pos_ > 0) {
    // Only the unused tail is moved to the front. scan_ has to shift by the same amount to keep
    // its place.
    buffer_.erase(0, pos_);
    scan_ -= pos_;
    pos_ = 0;
  }
  buffer_.append(bytes);
}

void MultipartParser::feed_owned(std::string&& bytes) {
  // Unused bytes, such as a CR that may begin a delimiter, must be joined with the new piece,
  // which takes a copy. The constructor's CRLF makes this the case for the first piece too.
  if (pos_ < buffer_.size() || state_ == State::End || state_ == State::Error) {
    feed(std::string_view(bytes));
    return;
  }
  data_ = {};
  buffer_ = std::move(bytes);
  pos_ = scan_ = 0;
}

// Bytes already handed over are still parsed; the flag counts only once a state asks for more
// input.
void MultipartParser::feed_end() { ended_ = true; }

// The boundary holds no CR, so a delimiter, or the start of one that the
// input cuts off, can only begin at a CR; each CR costs one comparison of at
// most the delimiter's length.
MultipartParser::Match MultipartParser::find_delimiter(std::size_t from) const {
  const char* base = buffer_.data();
  const std::size_t end = buffer_.size();
  std::size_t i = from;
  while (i < end) {
    const void* hit = std::memchr(base + i, '\r', end - i);
    if (hit == nullptr) break;
    const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - base);
    const std::size_t available = end - at;
    // Near the end only the bytes at hand are compared. With boundary XyZ, `abc\r\n--Xy` gives {3,
    // false}: a start that more input may complete.
    if (std::memcmp(base + at, delimiter_.data(), std::min(available, delimiter_.size())) == 0) {
      return {at, available >= delimiter_.size()};
    }
    // Goes on right after this CR, not after the compared bytes: in `\r\r\n--XyZ` the delimiter
    // begins at the second CR.
    i = at + 1;
  }
  return {end, false};
}

// Each state that runs out of input returns through here, so a body that has ended becomes an
// error instead of another request for input.
MultipartParser::Event MultipartParser::need_input(std::string_view ended_message) {
  if (ended_) return fail(std::string(ended_message));
  return Event::NeedInput;
}

MultipartParser::Event MultipartParser::fail(std::string message) {
  state_ = State::Error;
  error_ = std::move(message);
  return Event::Error;
}

// header_line() has checked that a colon exists and is not the first character. The name is not
// trimmed, so a blank before the colon makes it some other header.
void MultipartParser::keep_header(std::string_view line) {
  const std::size_t colon = line.find(':');
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = trim_blanks(line.substr(colon + 1));
  // Set before the tests, so that lines folded under an ignored or repeated header are dropped and
  // not added to a kept one.
  folding_ = Folding::Other;
  // The first of a repeated header counts.
  if (text::eq_ignore_ascii_case(name, "content-disposition") && !disposition_) {
    disposition_.emplace(value);
    folding_ = Folding::Disposition;
  } else if (text::eq_ignore_ascii_case(name, "content-type") && !content_type_) {
    content_type_.emplace(value);
    folding_ = Folding::ContentType;
  }
}

std::optional<MultipartParser::Event> MultipartParser::header_line() {
  const std::string_view input(buffer_);
  // Starts at scan_, so the part of a long line that was already searched is not searched again.
  const std::size_t eol = input.find("\r\n", scan_);
  if (eol == std::string_view::npos) {
    // Counts the unfinished line as well, so a line that never ends is refused without waiting for
    // its CRLF.
    if (header_bytes_ + (input.size() - pos_) > kMaxPartHeaderBytes) return fail(std::string(kHeadersTooLarge));
    // A CR at the very end may still meet its LF.
    scan_ = std::max(pos_, input.size() - 1);
    return need_input(kEndedEarly);
  }
  // Adds the line with its CRLF, and so the blank line's two bytes too.
  header_bytes_ += eol + 2 - pos_;
  if (header_bytes_ > kMaxPartHeaderBytes) return fail(std::string(kHeadersTooLarge));
  const std::string_view line = input.substr(pos_, eol - pos_);
  // `line` stays valid, because only the positions move and the buffer is left as it is.
  pos_ = scan_ = eol + 2;
  if (line.empty()) {
    finish_headers();
    state_ = State::Content;
    return Event::Part;
  }
  if (is_blank_char(line.front())) {
    // A folded line continues the header before it.
    if (folding_ == Folding::None) return fail(std::string(kBadHeader));
    // Null for a header that is not kept: its folded lines are accepted and dropped. For a kept
    // one, `form-data;` followed by ` name="folded"` becomes `form-data; name="folded"`.
    std::optional<std::string>* continued = folding_ == Folding::Disposition   ? &disposition_
                                            : folding_ == Folding::ContentType ? &content_type_
                                                                               : nullptr;
    if (continued != nullptr) {
      **continued += ' ';
      **continued += trim_blanks(line);
    }
    return std::nullopt;
  }
  if (line.front() == ':' || line.find(':') == std::string_view::npos) return fail(std::string(kBadHeader));
  keep_header(line);
  return std::nullopt;
}

void MultipartParser::finish_headers() {
  // Starts empty, so nothing of the part before shows through.
  part_ = PartHeaders{};
  if (disposition_) {
    for_each_parameter(*disposition_, [this](std::string_view name, std::string_view value) {
      if (!part_.name && text::eq_ignore_ascii_case(name, "name")) {
        part_.name = text::replace_invalid_utf8(value);
      } else if (!part_.file_name && text::eq_ignore_ascii_case(name, "filename")) {
        part_.file_name = text::replace_invalid_utf8(value);
      }
    });
  }
  if (content_type_) part_.content_type = text::replace_invalid_utf8(*content_type_);
}

// Returning nothing but NeedInput, End or Error ends a caller's inner loop; Part, Data and PartEnd
// mean that next() can be called again without feeding.
MultipartParser::Event MultipartParser::next() {
  data_ = {};
  for (;;) {
    switch (state_) {
      case State::Preamble: {
        const Match match = find_delimiter(scan_);
        if (match.whole) {
          pos_ = scan_ = match.at + delimiter_.size();
          state_ = State::AfterDelimiter;
          continue;
        }
        // Nothing before a start of the delimiter can be part of one.
        pos_ = scan_ = match.at;
        return need_input(kNoBoundary);
      }
      case State::AfterDelimiter: {
        const std::size_t available = buffer_.size() - pos_;
        // Two bytes are needed to tell the closing `--` from a single dash, so a lone dash waits
        // for the next piece.
        if (available == 0 || (available == 1 && buffer_[pos_] == '-')) return need_input(kEndedEarly);
        if (buffer_[pos_] == '-') {
          if (buffer_[pos_ + 1] != '-') return fail(std::string(kBadBoundaryLine));
          // The epilogue after the closing boundary is never read.
          state_ = State::End;
          continue;
        }
        // Padding accepts blanks and a CRLF but no dash, so `--XyZ --` is refused and does not
        // close the body.
        state_ = State::Padding;
        continue;
      }
      case State::Padding: {
        while (pos_ < buffer_.size() && is_blank_char(buffer_[pos_])) ++pos_;
        scan_ = pos_;
        const std::size_t available = buffer_.size() - pos_;
        // A CR at the end of the buffer waits for its LF.
        if (available == 0 || (available == 1 && buffer_[pos_] == '\r')) return need_input(kEndedEarly);
        if (buffer_[pos_] != '\r' || buffer_[pos_ + 1] != '\n') return fail(std::string(kBadBoundaryLine));
        pos_ = scan_ = pos_ + 2;
        header_bytes_ = 0;
        // keep_header() takes a header only while its slot is empty, so without these resets a
        // part would keep the headers of the one before.
        disposition_.reset();
        content_type_.reset();
        folding_ = Folding::None;
        state_ = State::Headers;
        continue;
      }
      case State::Headers:
        // No event means that a line was used up, and the loop reads the next one.
        if (auto event = header_line()) return *event;
        continue;
      case State::Content: {
        const Match match = find_delimiter(scan_);
        // Content before a candidate is given out first. The candidate stays in the buffer, so the
        // next call finds it at pos_ and reports PartEnd or asks for input. An empty part goes
        // straight to PartEnd without a Data event.
        if (match.at > pos_) {
          data_ = std::string_view(buffer_).substr(pos_, match.at - pos_);
          pos_ = scan_ = match.at;
          return Event::Data;
        }
        if (match.whole) {
          pos_ = scan_ = match.at + delimiter_.size();
          state_ = State::AfterDelimiter;
          return Event::PartEnd;
        }
        // What is left here is nothing, or a start of the delimiter, which is shorter than the
        // delimiter itself.
        return need_input(kEndedEarly);
      }
      case State::End: return Event::End;
      case State::Error: return Event::Error;
    }
  }
}

std::string decode_part_text(std::string_view bytes, const std::optional<std::string>& content_type) {
  std::optional<Encoding> encoding;
  if (content_type) {
    // An unknown charset leaves `encoding` unset, the same as no charset at all.
    if (auto label = parameter_of(*content_type, "charset")) encoding = encoding_for_label(*label);
  }
  const auto starts_with = [&bytes](std::string_view mark) { return bytes.starts_with(mark); };
  // The marks are tested after the label was read, so a mark overrides it. Removing the mark keeps
  // it out of the text.
  if (starts_with("\xEF\xBB\xBF")) {
    encoding = Encoding::Utf8;
    bytes.remove_prefix(3);
  } else if (starts_with("\xFE\xFF")) {
    encoding = Encoding::Utf16Be;
    bytes.remove_prefix(2);
  } else if (starts_with("\xFF\xFE")) {
    encoding = Encoding::Utf16Le;
    bytes.remove_prefix(2);
  }
  switch (encoding.value_or(Encoding::Utf8)) {
    case Encoding::Utf16Le: return decode_utf16(bytes, false);
    case Encoding::Utf16Be: return decode_utf16(bytes, true);
    case Encoding::Windows1252: return decode_windows_1252(bytes);
    case Encoding::Utf8: break;
  }
  return text::replace_invalid_utf8(bytes);
}

}  // namespace vulo::http
