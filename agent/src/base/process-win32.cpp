// Windows binding of the process's environment: variables read as UTF-16
// (GetEnvironmentVariableW), never in the ANSI code page.
#include <windows.h>

#include "base/process.h"
#include "base/utf16.h"

namespace vulo {

EnvLookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const std::wstring wide_name = utf16::to_wide(name);
    std::wstring value(128, L'\0');
    for (;;) {
      // An empty value also gives 0, without an error of its own.
      ::SetLastError(ERROR_SUCCESS);
      const DWORD n = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
      if (n == 0) {
        if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
      }
      // Too small a buffer gives the size needed, the terminating zero included.
      if (n < value.size()) {
        value.resize(n);
        return utf16::to_utf8(value);
      }
      value.resize(n);
    }
  };
}

}  // namespace vulo
