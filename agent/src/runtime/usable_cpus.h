// The number of processors this process may run on: its CPU affinity, which
// a service manager, a container or `taskset` may have narrowed below the
// machine's count. Any thread.
#pragma once

#include <cstddef>

namespace vulo::runtime {

// At least 1. Falls back to the machine's count when the affinity cannot be
// read.
std::size_t usable_cpus();

}  // namespace vulo::runtime
