#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

#include "executable/executable_path.h"

namespace inkloom {

ExecutablePath running_executable() {
  // Long paths exceed MAX_PATH; the call then fills the buffer and says so.
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
    if (n == 0) return {{}, static_cast<int>(::GetLastError())};
    if (n < name.size()) {
      name.resize(n);
      return {std::filesystem::path(name)};
    }
    name.resize(name.size() * 2);
  }
}

}  // namespace inkloom
