// POSIX binding of the process's environment: the bytes getenv gives.
#include <cstdlib>

#include "base/process.h"

namespace vulo {

EnvLookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

}  // namespace vulo
