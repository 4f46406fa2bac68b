// POSIX bindings of the entry: the environment as bytes through getenv, the
// failure line on standard error.
#include <cstdio>
#include <cstdlib>

#include "entry/command_line.h"
#include "entry/startup_report.h"

namespace vulo::entry {

EnvLookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

void report_startup_failure(std::string_view line, bool /*may_show_window*/) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace vulo::entry
