#include <unistd.h>

#include <cerrno>
#include <string>

#include "executable/executable_path.h"

namespace inkloom {

ExecutablePath running_executable() {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", target.data(), target.size());
    if (n < 0) return {{}, errno};
    // A result that fills the buffer may have been cut short.
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return {std::filesystem::path(target)};
    }
    target.resize(target.size() * 2);
  }
}

}  // namespace inkloom
