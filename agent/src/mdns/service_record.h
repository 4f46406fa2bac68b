// The DNS-SD service record that the agent hands to an mDNS responder, and
// the builder that holds it to the DNS-SD rules before any responder sees it,
// so that a name which breaks them fails at the same step whichever responder
// runs. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "mdns/error.h"

namespace vulo::mdns {

inline constexpr std::string_view kServiceType = "_vulo-device._tcp.local.";
inline constexpr std::size_t kMaxHostNameBytes = 255;
// One TXT entry is key, "=" and value behind a length byte.
inline constexpr std::size_t kMaxTxtEntryBytes = 255;

struct TxtProperty {
  std::string key;
  std::string value;

  bool operator==(const TxtProperty&) const = default;
};

// No addresses: the responder announces those of the computer's network
// interfaces under the host name and keeps them current as interfaces come
// and go. Lifetimes, priority and weight are the responder's defaults.
struct ServiceRecord {
  std::string service_type;   // "_vulo-device._tcp.local."
  std::string instance_name;  // "Vulo Device Agent 0123456789ab"
  std::string host_name;      // "vulo-device-agent-0123456789ab.local."
  std::uint16_t port = 0;
  std::vector<TxtProperty> txt;  // in the order they go on the wire

  bool operator==(const ServiceRecord&) const = default;
};

// The first 12 characters (Unicode characters, not bytes) of `agent_id`, or
// all of it when it is shorter.
std::string id12(std::string_view agent_id);

// The host name the agent announces: "vulo-device-agent-{id12}.local.".
std::string agent_host_name(std::string_view agent_id);

// The record, once its service type ends in "._tcp.local." or "._udp.local.",
// its host name ends in ".local." and is at most 255 bytes, and every TXT key
// is ASCII without "=" and every entry at most 255 bytes. The first rule
// broken is the error.
Result<ServiceRecord, MdnsError> build_service_record(std::string service_type, std::string instance_name,
                                                      std::string host_name, std::uint16_t port,
                                                      std::vector<TxtProperty> txt);

// The agent's own record: instance "Vulo Device Agent {id12}" on host
// "vulo-device-agent-{id12}.local.", TXT id, name and version in that order.
Result<ServiceRecord, MdnsError> agent_service_record(std::string_view agent_id, std::string_view display_name,
                                                      std::uint16_t port);

}  // namespace vulo::mdns
