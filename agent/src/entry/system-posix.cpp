// POSIX binding of the entry: the failure line on standard error.
#include <cstdio>

#include "entry/startup_report.h"

namespace vulo::entry {

void report_startup_failure(std::string_view line, bool /*may_show_window*/) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace vulo::entry
