#include "entry/command_line.h"

#include <cstdlib>

#include "base/text.h"

namespace vulo::entry {
namespace {

constexpr std::string_view kPrimaryVar = "VULO_DEVICEAGENT_CONFIG";
constexpr std::string_view kLegacyVar = "VULO_PRINTAGENT_CONFIG";

// Invalid UTF-8 shown with U+FFFD in place of each bad byte.
std::string lossy(std::string_view bytes) {
  if (text::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::size_t len = 1;
    for (; len <= 4 && i + len <= bytes.size(); ++len) {
      if (text::is_valid_utf8(bytes.substr(i, len))) break;
    }
    if (len <= 4 && i + len <= bytes.size()) {
      out.append(bytes.substr(i, len));
      i += len - 1;
    } else {
      out += "\xEF\xBF\xBD";
    }
  }
  return out;
}

}  // namespace

EnvLookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

bool should_install_service(const std::vector<std::string>& args, const EnvLookup& env) {
  if (args.size() == 1 && args[0] == "--install-service") return true;
  if (!args.empty()) return false;
  return !env(kPrimaryVar) && !env(kLegacyVar);
}

Result<std::optional<std::string>, StartupError> config_path_from_args(const std::vector<std::string>& args,
                                                                        const EnvLookup& env) {
  if (args.empty()) {
    for (auto name : {kPrimaryVar, kLegacyVar}) {
      auto value = env(name);
      if (value && text::is_valid_utf8(*value)) return std::optional<std::string>(*value);
    }
    return std::optional<std::string>();
  }
  if (args[0] == "--config") {
    if (args.size() < 2) return StartupError::message("missing path after --config");
    if (!text::is_valid_utf8(args[1])) {
      return StartupError::message("configuration path is not valid Unicode text: '" + lossy(args[1]) + "'");
    }
    return std::optional<std::string>(args[1]);
  }
  return StartupError::message("unknown argument '" + lossy(args[0]) + "'; usage: vulo-deviceagent [--config PATH]");
}

DataFiles derive_data_files(std::string_view source_text) {
  const std::string base = source_text == kBuiltInDefaults ? std::string("deviceagent.json") : std::string(source_text);
  return {base + ".state.json", base + ".remote.json", base + ".remote-result.json"};
}

}  // namespace vulo::entry
