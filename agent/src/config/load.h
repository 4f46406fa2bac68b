// Loading the configuration file: read, parse under the record rules,
// validate. Called once by start-up, on its thread, before the listening
// socket is bound. The file is only ever read.
#pragma once

#include <optional>
#include <string>

#include "base/os_error.h"
#include "base/result.h"
#include "config/model.h"
#include "json/reader.h"

namespace vulo::config {

class ConfigError {
 public:
  enum class Kind { Read, Parse, Invalid };

  ConfigError() = default;  // result<T, E> needs it; never returned as such

  static ConfigError read(OsError e);
  static ConfigError read_not_utf8();
  static ConfigError parse(json::Error e);
  static ConfigError invalid(std::string message);

  Kind kind() const { return kind_; }
  // "could not read configuration: ...", "could not parse configuration: ...",
  // "invalid configuration: ..."
  std::string display() const;
  // Read(Os { ... }), Parse(Error("...", line: 1, column: 2)), Invalid("...")
  std::string diagnostic() const;

 private:
  ConfigError(Kind k, std::string display, std::string diagnostic)
      : kind_(k), display_(std::move(display)), diagnostic_(std::move(diagnostic)) {}
  Kind kind_ = Kind::Read;
  std::string display_;     // what the variant carries, displayed
  std::string diagnostic_;  // what the variant carries, in diagnostic form
};

Result<AgentConfig, ConfigError> load_config(const std::string& path);

// Parses configuration text (no validation).
json::R<AgentConfig> parse_config(std::string_view text);

// The message of the first failed check, or nothing.
std::optional<std::string> validate(const AgentConfig& config);
std::optional<std::string> validate_profile(std::string_view label, const PrinterProfile& profile,
                                            std::uint16_t max_page_height_dots);

// Readers of the records, for callers that meet them in other documents.
json::R<void> read_profile(json::Reader& r, PrinterProfile& out);

}  // namespace vulo::config
