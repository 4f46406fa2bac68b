#include "runtime/usable_cpus.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace vulo::runtime {

std::size_t usable_cpus() {
  const std::size_t machine = std::max(1u, std::thread::hardware_concurrency());
#ifdef __linux__
  // Sized for the machine's count rather than the fixed 1024 of cpu_set_t,
  // which a larger machine would refuse with EINVAL.
  const std::size_t slots = std::max<std::size_t>(machine, CPU_SETSIZE);
  cpu_set_t* set = CPU_ALLOC(slots);
  if (set == nullptr) return machine;
  const std::size_t bytes = CPU_ALLOC_SIZE(slots);
  CPU_ZERO_S(bytes, set);
  std::size_t count = 0;
  if (sched_getaffinity(0, bytes, set) == 0) count = static_cast<std::size_t>(CPU_COUNT_S(bytes, set));
  CPU_FREE(set);
  return count > 0 ? count : machine;
#else
  return machine;
#endif
}

}  // namespace vulo::runtime
