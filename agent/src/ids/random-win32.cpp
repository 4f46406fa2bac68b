// The operating system's random source on Windows: BCryptGenRandom with the
// system-preferred generator (no algorithm handle to open or keep).
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <limits>

#include "ids/ids.h"

namespace vulo::ids {
namespace {

class BcryptSource final : public RandomSource {
 public:
  Result<void, OsError> fill(std::span<std::uint8_t> out) override {
    std::size_t done = 0;
    while (done < out.size()) {
      const std::size_t chunk = std::min<std::size_t>(out.size() - done, std::numeric_limits<ULONG>::max());
      const NTSTATUS status =
          ::BCryptGenRandom(nullptr, out.data() + done, static_cast<ULONG>(chunk), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
      if (status < 0) {
        char text[64];
        std::snprintf(text, sizeof text, "BCryptGenRandom failed with status 0x%08lx",
                      static_cast<unsigned long>(status));
        return OsError{static_cast<int>(status), text};
      }
      done += chunk;
    }
    return {};
  }
};

}  // namespace

RandomSource& os_random() {
  static BcryptSource source;
  return source;
}

}  // namespace vulo::ids
