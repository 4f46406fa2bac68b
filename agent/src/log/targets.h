// The log targets of the agent's parts, in one table: each text is written
// once, and every part names its own target the same way. Constants; any
// thread.
#pragma once

#include <string_view>

namespace vulo::log::targets {

inline constexpr std::string_view kAgent = "vulo_deviceagent";
inline constexpr std::string_view kApi = "vulo_deviceagent::api";
inline constexpr std::string_view kMdns = "vulo_deviceagent::mdns";
inline constexpr std::string_view kProcessor = "vulo_deviceagent::processor";
inline constexpr std::string_view kRemote = "vulo_deviceagent::remote";
inline constexpr std::string_view kState = "vulo_deviceagent::state";
inline constexpr std::string_view kTypst = "vulo_deviceagent::typst";
inline constexpr std::string_view kWindowsSpooler = "vulo_deviceagent::transport::windows_spooler";

}  // namespace vulo::log::targets
