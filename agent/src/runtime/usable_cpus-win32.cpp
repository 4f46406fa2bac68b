#include "runtime/usable_cpus.h"

#include <windows.h>

#include <algorithm>
#include <bitset>
#include <thread>

namespace vulo::runtime {

std::size_t usable_cpus() {
  const std::size_t machine = std::max(1u, std::thread::hardware_concurrency());
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask)) return machine;
  // A process spread over several processor groups reports 0; it may use
  // the machine.
  const std::size_t count = std::bitset<sizeof(DWORD_PTR) * 8>(static_cast<unsigned long long>(process_mask)).count();
  return count > 0 ? count : machine;
}

}  // namespace vulo::runtime
