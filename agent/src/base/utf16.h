// UTF-16, the text of Windows arguments, environment variables and paths,
// and its conversion to and from the UTF-8 the agent works in. Pure
// functions; any thread may call them.
//
// Windows text may hold unpaired surrogates, which are not text at all. The
// UTF-8 form here keeps each of them as its own three-byte sequence (ED A0 80
// to ED BF BF, the generalised UTF-8 that round-trips every UTF-16 string),
// so a value goes back to the system unchanged, while text::is_valid_utf8
// refuses it: "not valid text" means exactly an unpaired surrogate.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vulo::utf16 {

// UTF-8 of `wide`; each unpaired surrogate becomes its own three-byte
// sequence, which is not valid UTF-8.
std::string to_utf8(std::u16string_view wide);

// UTF-16 of UTF-8 text, lone surrogate sequences included; every other byte
// that begins no well-formed sequence becomes U+FFFD.
std::u16string from_utf8(std::string_view utf8);

// Valid UTF-8 for showing `bytes`: an unpaired surrogate's sequence becomes
// one U+FFFD, and so does each other byte that begins no well-formed
// sequence.
std::string readable(std::string_view bytes);

// Valid UTF-8 of a text that Windows reports (a queue or driver name), for
// comparing and showing: readable(to_utf8(wide)). A null pointer is the
// empty text.
std::string readable(std::u16string_view wide);
std::string readable(const char16_t* wide);

// The file system path named by (generalised) UTF-8 text: UTF-16 on
// Windows, never the ANSI code page; the bytes themselves elsewhere.
std::filesystem::path path_from_utf8(std::string_view utf8);

// The path as text, with U+FFFD for whatever in it is not text.
std::string path_text(const std::filesystem::path& path);

#ifdef _WIN32
// wchar_t is one UTF-16 code unit on Windows.
inline std::string to_utf8(std::wstring_view wide) { return to_utf8(std::u16string(wide.begin(), wide.end())); }
inline std::wstring to_wide(std::string_view utf8) {
  const std::u16string units = from_utf8(utf8);
  return std::wstring(units.begin(), units.end());
}
#endif

}  // namespace vulo::utf16
