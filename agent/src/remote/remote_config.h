// RemoteConfig: the agent's registration with the cloud service, and the one
// validation that guards every road it arrives by (configuration file,
// registration file, administration route, relay start). Plain value type;
// validate() and is_uuid_text() are pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vulo::remote {

struct RemoteConfig {
  std::string base_url;                    // "baseUrl"
  std::string agent_id;                    // "agentId"
  std::string token;                       // "token"
  std::vector<std::string> shared_queues;  // "sharedQueues"

  bool operator==(const RemoteConfig&) const = default;

  // The message of the first rule that fails, or nothing when valid.
  std::optional<std::string> validate() const;
};

// 36 bytes, "-" at 8, 13, 18 and 23, hexadecimal digits (either case) elsewhere.
bool is_uuid_text(std::string_view text);

}  // namespace vulo::remote
