// Facts about the running process. Any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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

// How a part of the agent reads its environment: the value of the variable
// `name`, or nothing when it is unset. Start-up passes the process's own
// (process_environment below); tests pass a table.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process's environment: the raw value of a variable (on Windows its
// UTF-16 in the UTF-8 form of base/utf16.h, where an unpaired surrogate is
// not valid text), or nothing when it is absent.
EnvLookup process_environment();

}  // namespace vulo
