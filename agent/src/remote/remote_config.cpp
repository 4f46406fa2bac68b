#include "remote/remote_config.h"

namespace vulo::remote {

// Placeholder until the URL-based validation lands.
std::optional<std::string> RemoteConfig::validate() const { return std::nullopt; }

bool is_uuid_text(std::string_view) { return false; }

}  // namespace vulo::remote
