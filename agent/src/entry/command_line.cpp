/*
 * Turns the arguments and two environment variables into the start-up mode, the configuration path
 * and the data file names. The variables count only when there are no arguments. Ask
 * should_install_service first, because config_path_from_args rejects --install-service as
 * unknown.
 */
#include "entry/command_line.h"

#include "base/text.h"
#include "base/utf16.h"

namespace vulo::entry {
namespace {

constexpr std::string_view kPrimaryVar = "VULO_DEVICEAGENT_CONFIG";
constexpr std::string_view kLegacyVar = "VULO_PRINTAGENT_CONFIG";

}  // namespace

bool should_install_service(const std::vector<std::string>& args, const EnvLookup& env) {
  if (args.size() == 1 && args[0] == "--install-service") return true;
  if (!args.empty()) return false;
  // Presence decides, not content: even an empty or undecodable value prevents installation.
  return !env(kPrimaryVar) && !env(kLegacyVar);
}

Result<std::optional<std::string>, StartupError> config_path_from_args(const std::vector<std::string>& args,
                                                                       const EnvLookup& env) {
  if (args.empty()) {
    for (auto name : {kPrimaryVar, kLegacyVar}) {
      auto value = env(name);
      // An undecodable value is passed over for the next name, but an empty one is valid text and
      // is returned as an empty path.
      if (value && text::is_valid_utf8(*value)) return std::optional<std::string>(*value);
    }
    return std::optional<std::string>();
  }
  if (args[0] == "--config") {
    if (args.size() < 2) return StartupError::message("missing path after --config");
    if (!text::is_valid_utf8(args[1])) {
      return StartupError::message("configuration path is not valid Unicode text: '" + utf16::readable(args[1]) + "'");
    }
    return std::optional<std::string>(args[1]);
  }
  return StartupError::message("unknown argument '" + utf16::readable(args[0]) +
                               "'; usage: vulo-deviceagent [--config PATH]");
}

DataFiles derive_data_files(std::string_view source_text) {
  // The extension stays: a.json gives a.json.state.json.
  const std::string base = source_text == kBuiltInDefaults ? std::string("deviceagent.json") : std::string(source_text);
  return {base + ".state.json", base + ".remote.json", base + ".remote-result.json"};
}

}  // namespace vulo::entry
