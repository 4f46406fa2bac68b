/*
 * Text helpers of two sorts: those that work on whole UTF-8 code points (trimming, repairing) and
 * those that work byte by byte (quoting, ASCII case, percent decoding). Validation, counting,
 * joining and decoding are handed to inkloom. The trimming functions return views into their
 * argument, so the caller's text must outlive the result; the functions that change text return a
 * new string.
 */
#include "base/text.h"

#include <cstdint>

#include "inkloom/text.h"

namespace vulo::text {
namespace {

using inkloom::text::decode_utf8;

// Length of the code point that ends at `end` (exclusive), for valid UTF-8.
std::size_t back_len(std::string_view s, std::size_t end) {
  // Steps back over continuation bytes (10xxxxxx) to the lead byte, at most four bytes and never
  // before the start. For a text ending in C3 A9, A9 is a continuation and C3 is not, so the
  // result is 2. The caller must pass an `end` above 0.
  std::size_t n = 1;
  while (n < 4 && n < end && (static_cast<unsigned char>(s[end - n]) & 0xC0) == 0x80) ++n;
  return n;
}

// The length of the well-formed UTF-8 sequence at the start of `s`, or, when
// there is none, the negated length of its longest start that could still
// have become one (at least 1): that much is replaced by one U+FFFD, as the
// Unicode standard recommends.
int utf8_sequence(std::string_view s) {
  // `s` must not be empty. Example: E2 82 41 expects three bytes, accepts 82 and stops at 41,
  // giving -2; the 41 is left to be read as a letter of its own.
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  int length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) low = 0xA0;   // overlong
    if (b0 == 0xED) high = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) low = 0x90;   // overlong
    if (b0 == 0xF4) high = 0x8F;  // beyond U+10FFFF
  } else {
    // A stray continuation byte, C0 or C1 (which could only begin overlong forms), or anything
    // above F4.
    return -1;
  }
  for (int k = 1; k < length; ++k) {
    if (static_cast<std::size_t>(k) >= s.size()) return -k;
    const auto b = static_cast<unsigned char>(s[static_cast<std::size_t>(k)]);
    if (b < low || b > high) return -k;
    // The narrowed range applies to the second byte only; later ones may be anything from 80 to
    // BF. So ED A0 80 fails at A0 and gives -1.
    low = 0x80;
    high = 0xBF;
  }
  return length;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) { return inkloom::text::is_valid_utf8(bytes); }

std::size_t count_chars(std::string_view utf8) { return inkloom::text::count_chars(utf8); }

std::string join(std::span<const std::string> parts, std::string_view separator) {
  return inkloom::text::join(parts, separator);
}

// The zero-width space U+200B and the byte order mark U+FEFF are not in the set, so trimming keeps
// them.
bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_unicode(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    char32_t cp;
    const std::size_t n = decode_utf8(s, begin, cp);
    // A sequence that does not decode ends the trimming and stays in the result.
    if (n == 0 || !is_unicode_space(cp)) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    const std::size_t n = back_len(s, end);
    char32_t cp;
    // back_len only guesses from the byte pattern; requiring the decoder to consume exactly n
    // bytes keeps a malformed tail from being cut.
    if (decode_utf8(s, end - n, cp) != n || !is_unicode_space(cp)) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

std::string replace_invalid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const int n = utf8_sequence(bytes);
    if (n > 0) {
      out.append(bytes.substr(0, static_cast<std::size_t>(n)));
    } else {
      out += "\xEF\xBF\xBD";
    }
    // utf8_sequence never gives 0, so each round takes at least one byte and the loop ends. The
    // output can outgrow the reserved size, as one bad byte becomes three.
    bytes.remove_prefix(static_cast<std::size_t>(n > 0 ? n : -n));
  }
  return out;
}

bool is_blank(std::string_view utf8) { return trim_unicode(utf8).empty(); }

std::string quoted(std::string_view message) {
  std::string out;
  out.reserve(message.size() + 2);
  out.push_back('"');
  for (char c : message) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default: {
        // The unsigned value matters: where char is signed, bytes from 0x80 up would compare below
        // 0x20, and UTF-8 text would be escaped byte by byte. As it is, they pass through
        // unchanged.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
          // Other control characters would make the text unreadable or
          // change the terminal; they are written as \u{hex}.
          static const char* const kHex = "0123456789abcdef";
          out += "\\u{";
          if (u >= 0x10) out.push_back(kHex[u >> 4]);
          out.push_back(kHex[u & 0xF]);
          out.push_back('}');
        } else {
          out.push_back(c);
        }
      }
    }
  }
  out.push_back('"');
  return out;
}

// Strips spaces and tabs only; line ends and Unicode spaces stay, unlike in trim_unicode.
std::string_view trim_blanks(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

int hex_digit_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must be present. "%41" becomes "A", while "%4" and "%zz" are copied as they
    // stand. Decoded bytes are not scanned again, so "%2541" gives "%41", and the result need not
    // be valid UTF-8.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_digit_value(text[i + 1]);
      const int lo = hex_digit_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool eq_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool starts_with_ignore_ascii_case(std::string_view text, std::string_view prefix) {
  // The size test comes first, so a text shorter than the prefix is rejected; an empty prefix
  // matches everything.
  return text.size() >= prefix.size() && eq_ignore_ascii_case(text.substr(0, prefix.size()), prefix);
}

std::string trimmed_ascii_lowercase(std::string_view utf8) { return ascii_lowercase(trim_unicode(utf8)); }

}  // namespace vulo::text
