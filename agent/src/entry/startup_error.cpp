/*
 * Each factory turns its argument into finished diagnostic text at once, so the error owns a plain
 * string and outlives its source.
 */
#include "entry/startup_error.h"

#include "base/text.h"

namespace vulo::entry {

StartupError StartupError::message(std::string text) { return StartupError(Kind::Message, text::quoted(text)); }

StartupError StartupError::configuration(const config::ConfigError& e) {
  return StartupError(Kind::Configuration, e.diagnostic());
}

StartupError StartupError::os(const OsError& e) { return StartupError(Kind::Os, e.diagnostic()); }

}  // namespace vulo::entry
