#include <windows.h>

#include <string>

#include "typst/runtime.h"

namespace inkloom::typst {

std::filesystem::path executable_directory() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer).parent_path();
    }
    buffer.resize(buffer.size() * 2);
  }
}

// Windows has no libfaketime; the hosts there read the real clock.
std::filesystem::path faketime_library_path() { return {}; }

// The hosts keep the system's heap there.
std::filesystem::path allocator_library_path() { return {}; }

}  // namespace inkloom::typst
