// Placeholder sink until the spdlog-based subscriber lands: default filter,
// plain lines on standard output.
#include "log/log.h"

#include <cstdio>
#include <mutex>

namespace vulo::log {

void init() {}

bool enabled(Level level, std::string_view target) {
  return level <= Level::Info && (target == "vulo_deviceagent" || target.starts_with("vulo_deviceagent::"));
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  if (!enabled(level, target)) return;
  static std::mutex mu;
  std::string line(target);
  line += ": ";
  line += message;
  for (const auto& f : fields) {
    line += ' ';
    line += f.name;
    line += '=';
    line += f.value;
  }
  line += '\n';
  std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace vulo::log
