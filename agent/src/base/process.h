// Facts about the running process. Any thread.
#pragma once

#include <cstdint>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace vulo {

// The operating system's id of this process.
inline std::uint32_t current_process_id() {
#ifdef _WIN32
  return static_cast<std::uint32_t>(::GetCurrentProcessId());
#else
  return static_cast<std::uint32_t>(::getpid());
#endif
}

}  // namespace vulo
