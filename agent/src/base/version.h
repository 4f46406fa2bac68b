// The agent's version text, the same wherever the agent names it (health
// and agent answers, the mDNS announcement, the service installation).
#pragma once

#include <string_view>

namespace vulo {

inline constexpr std::string_view kAgentVersion = "0.1.19";

}  // namespace vulo
