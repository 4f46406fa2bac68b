/*
 * Turns the host of a URL into its normal form, or into nullopt when it is not valid. parse_host
 * picks the path: a bracketed host is read and rewritten as IPv6, an opaque one is
 * percent-encoded, and any other is percent-decoded, mapped to an ASCII domain and, if its last
 * label is a number, read as IPv4. The IPv4 test has to follow the mapping, because mapping can
 * turn other digits into ASCII ones. No state is kept between calls.
 */
#include "url/host.h"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/text.h"

namespace vulo::url::detail {
namespace {

using Ipv6 = std::array<std::uint16_t, 8>;

// '%' is not in this set, so an opaque host may carry percent escapes; the domain set below adds
// it.
bool is_forbidden_host_byte(unsigned char b) {
  switch (b) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}

bool is_forbidden_domain_byte(unsigned char b) {
  return is_forbidden_host_byte(b) || b <= 0x1F || b == '%' || b == 0x7F;
}

bool has_forbidden_domain_byte(std::string_view s) {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return is_forbidden_domain_byte(static_cast<unsigned char>(c)); });
}

// Gives one part more than there are dots, so the result is never empty and back() is valid: ""
// gives one empty part, "1.2." gives "1", "2" and "". The parts are views into s.
std::vector<std::string_view> split_on_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// Values above 2^32 can never make a valid address; saturating here keeps
// arbitrarily long digit strings from overflowing.
constexpr std::uint64_t kIpv4NumberCap = std::uint64_t{1} << 33;

// The prefix picks the radix: "0x1F" is 31, "010" is 8, and "08" fails because 8 is no octal
// digit. A bare "0x" counts as 0.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : s) {
    const int d = text::hex_digit_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    // value is at most 2^33 before each step, so times 16 plus 15 stays far inside 64 bits.
    value = std::min(value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d), kIpv4NumberCap);
  }
  return value;
}

bool ends_in_a_number(std::string_view s) {
  auto parts = split_on_dots(s);
  if (parts.back().empty()) {
    // A single empty part means the whole input was empty; otherwise the empty part comes from one
    // trailing dot, which is ignored.
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), text::is_ascii_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view s) {
  auto parts = split_on_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    const auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last number fills every byte the earlier ones left over.
  const std::size_t free_bytes = 5 - numbers.size();
  // For "127.1" there are two numbers, so three bytes are free and the last must be below 2^24.
  // The sum is 1 + (127 << 24), which is 127.0.0.1. With one to four numbers the shift is at most
  // 32, which needs the 64-bit operand.
  if (numbers.back() >= (std::uint64_t{1} << (8 * free_bytes))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::string serialise_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) out.push_back('.');
  }
  return out;
}

// piece is the index of the next 16-bit group to fill, and compress the index just after a "::".
// Groups are stored from the front as they come and moved to the end once the input is used up.
std::optional<Ipv6> parse_ipv6(std::string_view input) {
  Ipv6 address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  // Gives -1 past the end, so the code can look ahead without checking the length.
  const auto at = [&](std::size_t i) -> int { return i < input.size() ? static_cast<unsigned char>(input[i]) : -1; };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      // A group's own colon is consumed with the group, so a colon here completes a "::", and just
      // one of those is allowed. ":::" fails here too.
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // Stops after four digits, so the value fits 16 bits; a fifth digit is refused below as
    // neither colon nor end.
    while (length < 4 && text::hex_digit_value(at(p)) >= 0) {
      value = value * 0x10 + static_cast<unsigned>(text::hex_digit_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An IPv4 address in the last 32 bits.
      if (length == 0) return std::nullopt;
      // The digits were read as hex but belong to a decimal number, so go back and read them
      // again.
      p -= length;
      // The IPv4 address fills two groups, so the last possible start is group 6.
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        std::optional<unsigned> v4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!text::is_ascii_digit(at(p))) return std::nullopt;
        while (text::is_ascii_digit(at(p))) {
          const auto digit = static_cast<unsigned>(at(p) - '0');
          if (!v4_piece) {
            v4_piece = digit;
          } else if (*v4_piece == 0) {
            return std::nullopt;  // no leading zeros
          } else {
            v4_piece = *v4_piece * 10 + digit;
          }
          // Tested after each digit, so a long run of digits cannot overflow.
          if (*v4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two numbers share a group: 192 then 168 give 0xC0 * 0x100 + 0xA8 = 0xC0A8.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon at the end is refused; in "1::" the next character is the second colon, so
      // it passes.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    // Moves the groups after "::" to the end, last one first, leaving zeros in their place. For
    // "::1", compress is 1 and one group follows, so address[1] is swapped with address[7].
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    // Without "::" all eight groups must be written out.
    return std::nullopt;
  }
  return address;
}

std::string serialise_ipv6(const Ipv6& address) {
  // The first longest run of two or more zero pieces becomes "::".
  std::optional<std::size_t> compress;
  // Starting at 1 leaves a lone zero group as "0", and the strict comparison below keeps the first
  // of two equally long runs.
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = (j == i) ? i + 1 : j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore_zero = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    if (compress == i) {
      // After an earlier group its colon is already written, so one more makes "::"; at the start
      // both are needed.
      out += (i == 0) ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned nibble = (address[i] >> shift) & 0xF;
      // Drops leading zeros but keeps the last digit: 0x00a0 becomes "a0" and 0 becomes "0".
      if (nibble != 0 || started || shift == 0) {
        out.push_back(kHex[nibble]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// Existing escapes pass through unchanged, other bytes outside printable ASCII are encoded, and an
// empty host stays an empty string.
std::optional<std::string> parse_opaque_host(std::string_view input) {
  std::string out;
  for (char c : input) {
    const auto b = static_cast<unsigned char>(c);
    if (is_forbidden_host_byte(b)) return std::nullopt;
    if (b <= 0x1F || b > 0x7E) {
      append_percent_encoded(out, b);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// An ASCII label starting with "xn--" also needs IDNA processing, as its encoded form has to be
// checked.
bool needs_idna(std::string_view domain) {
  if (std::any_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    return true;
  }
  const auto labels = split_on_dots(domain);
  return std::any_of(labels.begin(), labels.end(),
                     [](std::string_view label) { return text::starts_with_ignore_ascii_case(label, "xn--"); });
}

std::optional<std::string> domain_to_ascii(const std::string& domain) {
  // Percent-decoded bytes that are not UTF-8 would decode to U+FFFD, which no
  // domain may hold.
  if (!text::is_valid_utf8(domain)) return std::nullopt;
  std::string result;
  if (!needs_idna(domain)) {
    // For such domains the UTS #46 processing is exactly ASCII lower-casing.
    result = text::ascii_lowercase(domain);
  } else {
    // Mapping leaves ASCII code points other than letters alone, so a
    // forbidden one fails in any case; checking first also keeps a NUL from
    // cutting the C string short.
    if (has_forbidden_domain_byte(domain)) return std::nullopt;
    char* mapped = nullptr;
    const int rc = idn2_to_ascii_8z(domain.c_str(), &mapped, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    // Takes ownership before rc is tested, so the string is freed on each way out; result holds
    // its own copy.
    const std::unique_ptr<char, decltype(&std::free)> owner(mapped, &std::free);
    if (rc != IDN2_OK || mapped == nullptr) return std::nullopt;
    result = mapped;
  }
  // Covers both branches: "a%2Fb" arrives decoded as "a/b" and is refused here.
  if (result.empty() || has_forbidden_domain_byte(result)) return std::nullopt;
  return result;
}

}  // namespace

void append_percent_encoded(std::string& out, unsigned char b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 0xF]);
}

std::optional<std::string> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    // The length test keeps size() - 2 below from wrapping round.
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return serialise_ipv6(*address);
  }
  if (is_opaque) return parse_opaque_host(input);
  const auto ascii = domain_to_ascii(text::percent_decode(input));
  if (!ascii) return std::nullopt;
  if (ends_in_a_number(*ascii)) {
    // There is no falling back to a domain: "foo.1" ends in a number, fails as IPv4 and is
    // refused.
    const auto address = parse_ipv4(*ascii);
    if (!address) return std::nullopt;
    return serialise_ipv4(*address);
  }
  return ascii;
}

}  // namespace vulo::url::detail
