// StartupError: the one error with which start-up ends the process. The entry
// prints "Error: " and its diagnostic form on standard error and exits with 1.
#pragma once

#include <string>

#include "base/os_error.h"
#include "config/load.h"

namespace vulo::entry {

class StartupError {
 public:
  enum class Kind { Message, Configuration, Os };

  StartupError() = default;
  static StartupError message(std::string text);
  static StartupError configuration(const config::ConfigError& e);
  static StartupError os(const OsError& e);

  Kind kind() const { return kind_; }
  // A message in double quotes with escapes; a configuration error as
  // Parse(...) and so on; an operating-system error with code, kind, message.
  std::string diagnostic() const { return diagnostic_; }

 private:
  StartupError(Kind k, std::string d) : kind_(k), diagnostic_(std::move(d)) {}
  Kind kind_ = Kind::Message;
  std::string diagnostic_;
};

}  // namespace vulo::entry
