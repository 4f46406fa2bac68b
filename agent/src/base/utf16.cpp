#include "base/utf16.h"

namespace vulo::utf16 {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// The sequence at the front of `s`: its code point (a lone surrogate
// included) and byte length, or length 0 when the bytes begin none.
struct Sequence {
  char32_t code = 0;
  std::size_t length = 0;
};

Sequence front_sequence(std::string_view s) {
  const auto lead = static_cast<unsigned char>(s.front());
  if (lead < 0x80) return {lead, 1};
  const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length == 0 || s.size() < length) return {};
  // The shift leaves just the payload bits of the lead byte: 0x7F >> 3 is 0x0F for a three-byte
  // sequence.
  char32_t code = lead & (0x7Fu >> length);
  for (std::size_t k = 1; k < length; ++k) {
    const auto trail = static_cast<unsigned char>(s[k]);
    if ((trail & 0xC0) != 0x80) return {};
    code = (code << 6) | (trail & 0x3Fu);
  }
  // Overlong forms and values beyond Unicode are no sequence at all.
  static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  // Surrogates are let through on purpose of the round trip: ED A0 80 comes out as 0xD800 with
  // length 3.
  if (code < kSmallest[length] || code > 0x10FFFF) return {};
  return {code, length};
}

// Calls `f` with each sequence of `s` and its bytes in turn; a byte that
// begins none comes alone, with length 0.
template <class F>
void for_each_sequence(std::string_view s, F f) {
  while (!s.empty()) {
    const Sequence sequence = front_sequence(s);
    // A bad byte advances the walk by one, so E2 82 before an x yields two replacements, where
    // text::replace_invalid_utf8 writes one.
    const std::size_t length = sequence.length == 0 ? 1 : sequence.length;
    f(sequence, s.substr(0, length));
    s.remove_prefix(length);
  }
}

void append_utf8(std::string& out, char32_t c) {
  const auto byte = [&out](char32_t b) { out.push_back(static_cast<char>(b)); };
  if (c < 0x80) {
    byte(c);
  } else if (c < 0x800) {
    byte(0xC0 | (c >> 6));
    byte(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    byte(0xE0 | (c >> 12));
    byte(0x80 | ((c >> 6) & 0x3F));
    byte(0x80 | (c & 0x3F));
  } else {
    byte(0xF0 | (c >> 18));
    byte(0x80 | ((c >> 12) & 0x3F));
    byte(0x80 | ((c >> 6) & 0x3F));
    byte(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::string to_utf8(std::u16string_view wide) {
  std::string out;
  out.reserve(wide.size());
  for (std::size_t i = 0; i < wide.size(); ++i) {
    const char32_t unit = wide[i];
    const bool pair =
        unit >= 0xD800 && unit <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF;
    if (pair) {
      append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (wide[++i] - 0xDC00u));
    } else {
      append_utf8(out, unit);
    }
  }
  return out;
}

std::u16string from_utf8(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  for_each_sequence(utf8, [&out](Sequence s, std::string_view) {
    const char32_t code = s.length == 0 ? kReplacement : s.code;
    if (code < 0x10000) {
      out.push_back(static_cast<char16_t>(code));
    } else {
      // The reverse split: 0x1F600 less 0x10000 is 0xF600, whose upper ten bits give D83D and
      // lower ten DE00.
      out.push_back(static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF)));
    }
  });
  return out;
}

std::string readable(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for_each_sequence(bytes, [&out](Sequence s, std::string_view sequence_bytes) {
    // For display only: once replaced, a surrogate can no longer be told from any other, so the
    // result must not be used to name the file again.
    if (s.length == 0 || is_surrogate(s.code)) {
      append_utf8(out, kReplacement);
    } else {
      out += sequence_bytes;
    }
  });
  return out;
}

std::filesystem::path path_from_utf8(std::string_view utf8) {
#ifdef _WIN32
  return std::filesystem::path(to_wide(utf8));
#else
  return std::filesystem::path(std::string(utf8));
#endif
}

std::string path_text(const std::filesystem::path& path) {
#ifdef _WIN32
  return readable(to_utf8(path.native()));
#else
  return readable(path.native());
#endif
}

std::string readable(std::u16string_view wide) { return readable(to_utf8(wide)); }

std::string readable(const char16_t* wide) {
  return readable(wide == nullptr ? std::u16string_view() : std::u16string_view(wide));
}

}  // namespace vulo::utf16
