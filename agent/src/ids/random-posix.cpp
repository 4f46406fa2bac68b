// The operating system's random source on Linux: getrandom(2), which blocks
// only until the kernel's pool is first initialised.
#include <sys/random.h>

#include <cerrno>

#include "ids/ids.h"

namespace vulo::ids {
namespace {

class GetrandomSource final : public RandomSource {
 public:
  Result<void, OsError> fill(std::span<std::uint8_t> out) override {
    std::size_t done = 0;
    while (done < out.size()) {
      // Large requests may be answered in parts, and a signal may interrupt one.
      const ssize_t got = ::getrandom(out.data() + done, out.size() - done, 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        return OsError::last();
      }
      done += static_cast<std::size_t>(got);
    }
    return {};
  }
};

}  // namespace

RandomSource& os_random() {
  static GetrandomSource source;
  return source;
}

}  // namespace vulo::ids
