#include "transport/wide_text.h"

#include <boost/locale/utf.hpp>

namespace vulo::transport {
namespace {

namespace utf = boost::locale::utf;

constexpr char32_t kReplacement = 0xFFFD;

void append_utf16(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out += static_cast<char16_t>(c);
  } else {
    c -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (c >> 10));
    out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
  }
}

void append_utf8(std::string& out, char32_t c) {
  char buffer[4];
  char* end = utf::utf_traits<char>::encode(c, buffer);
  out.append(buffer, end);
}

}  // namespace

std::u16string to_wide(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  const char* p = utf8.data();
  const char* const end = p + utf8.size();
  while (p != end) {
    const char* const start = p;
    const utf::code_point c = utf::utf_traits<char>::decode(p, end);
    if (c == utf::illegal || c == utf::incomplete) {
      append_utf16(out, kReplacement);
      p = start + 1;
      continue;
    }
    append_utf16(out, c);
  }
  return out;
}

std::string from_wide(std::u16string_view wide) {
  std::string out;
  out.reserve(wide.size());
  for (std::size_t i = 0; i < wide.size(); ++i) {
    const char16_t u = wide[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (wide[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      append_utf8(out, kReplacement);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

std::string from_wide(const char16_t* wide) {
  return from_wide(wide == nullptr ? std::u16string_view() : std::u16string_view(wide));
}

}  // namespace vulo::transport
