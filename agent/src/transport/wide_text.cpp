/*
 * Conversions go through the utf16 helpers; a null wide pointer is read as empty text.
 */
#include "transport/wide_text.h"

#include "base/utf16.h"

namespace vulo::transport {

std::u16string to_wide(std::string_view utf8) { return utf16::from_utf8(utf8); }

std::string from_wide(std::u16string_view wide) { return utf16::readable(utf16::to_utf8(wide)); }

std::string from_wide(const char16_t* wide) {
  // A string_view must not be built from a null pointer.
  return from_wide(wide == nullptr ? std::u16string_view() : std::u16string_view(wide));
}

}  // namespace vulo::transport
