// What the programs that tools/test.d/wine.sh runs share: whether Wine runs
// them (where Wine's behaviour is not Windows', a case skips itself there,
// saying why), and the runner's world as its environment names it. Test
// code only; any thread.
#pragma once

#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/os_error.h"
#include "base/utf16.h"

namespace vulo::wine_test {

// Wine's ntdll exports its version; Windows' never does.
inline bool running_under_wine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// A variable's value as UTF-8 (the queue names need not be ASCII), read in
// UTF-16: the narrow environment would be in the ANSI code page.
inline std::optional<std::string> env(const char* name) {
  const wchar_t* value = ::_wgetenv(utf16::to_wide(name).c_str());
  if (value == nullptr || *value == L'\0') return std::nullopt;
  return utf16::to_utf8(std::wstring_view(value));
}

// The blank-separated words of a variable (VULO_WINE_QUEUES, VULO_WINE_COM_PORTS).
inline std::vector<std::string> env_words(const char* name) {
  std::vector<std::string> words;
  std::istringstream in(env(name).value_or(""));
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// A path of the host's file system as a Windows program under Wine reaches
// it: through the Z: drive, which the prefix maps to "/". The path is UTF-8.
inline std::filesystem::path host_path(std::string_view unix_path) {
  std::string windows_path = "Z:";
  for (const char c : unix_path) windows_path += c == '/' ? '\\' : c;
  return std::filesystem::path(utf16::to_wide(windows_path));
}

// The system's text for an error code, as the bindings word it (the text
// itself is checked against Windows' own by the error-text tests).
inline std::string system_text(DWORD code) { return OsError::from_code(static_cast<int>(code)).message; }

}  // namespace vulo::wine_test
