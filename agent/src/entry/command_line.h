// The command line and the environment variables of start-up: whether to
// install the service or run, and which configuration file to run with.
// Pure functions over the arguments (after the program name, as raw bytes;
// on Windows the UTF-16 arguments in the UTF-8 form of base/utf16.h, where an
// unpaired surrogate is not valid text) and an environment lookup; called
// once on the start-up thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"
#include "base/result.h"
#include "entry/startup_error.h"

namespace vulo::entry {

inline constexpr std::string_view kBuiltInDefaults = "built-in defaults";

bool should_install_service(const std::vector<std::string>& args, const EnvLookup& env);

// The configuration path, nothing (run on the built-in defaults), or the
// message error of a bad command line.
Result<std::optional<std::string>, StartupError> config_path_from_args(const std::vector<std::string>& args,
                                                                       const EnvLookup& env);

// File names derived from the configuration source text (the path as
// supplied, or "built-in defaults").
struct DataFiles {
  std::string state;         // <base>.state.json
  std::string remote;        // <base>.remote.json
  std::string journal_base;  // <base>.remote-result.json
};
DataFiles derive_data_files(std::string_view source_text);

}  // namespace vulo::entry
