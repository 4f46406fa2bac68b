// The full path of the running executable, as the operating system tells it
// (/proc/self/exe, GetModuleFileNameW). Any thread may call it.
#pragma once

#include <filesystem>

namespace inkloom {

struct ExecutablePath {
  std::filesystem::path path;  // empty when it cannot be told
  int os_error = 0;            // then errno on POSIX, GetLastError() on Windows
};

ExecutablePath running_executable();

}  // namespace inkloom
