/*
 * Builds the service record that a responder registers, and refuses one whose names or TXT entries
 * break the rules checked here. The agent's own record goes through the same checks as one built
 * from arbitrary parts, so its caller must handle failure too.
 */
#include "mdns/service_record.h"

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "base/version.h"

namespace vulo::mdns {
namespace {

// The cast matters where char is signed: a byte such as 0xE2 would be negative there and pass as
// below 0x80.
bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

MdnsError error(MdnsError::Kind kind, std::string text) { return {kind, std::move(text)}; }

}  // namespace

std::string id12(std::string_view agent_id) {
  std::size_t chars = 0;
  std::size_t end = 0;
  // A character ends where the next one's lead byte (anything but a
  // continuation byte 10xxxxxx) begins.
  while (end < agent_id.size()) {
    if ((static_cast<unsigned char>(agent_id[end]) & 0xC0) != 0x80) {
      // Stops at the 13th lead byte, before counting it, so a multi-byte 12th character stays
      // whole. An id of 12 characters or fewer comes back unchanged.
      if (chars == 12) break;
      ++chars;
    }
    ++end;
  }
  return std::string(agent_id.substr(0, end));
}

std::string agent_host_name(std::string_view agent_id) { return "vulo-device-agent-" + id12(agent_id) + ".local."; }

Result<ServiceRecord, MdnsError> build_service_record(std::string service_type, std::string instance_name,
                                                      std::string host_name, std::uint16_t port,
                                                      std::vector<TxtProperty> txt) {
  using Kind = MdnsError::Kind;
  // The Linux responder cuts ".local." off the type and the host name by length alone; this check
  // and the next keep that subtraction from wrapping.
  if (!service_type.ends_with("._tcp.local.") && !service_type.ends_with("._udp.local.")) {
    return error(Kind::ServiceType, "service type " + text::quoted(service_type) +
                                        " does not end in \"._tcp.local.\" or \"._udp.local.\"");
  }
  if (!host_name.ends_with(".local.")) {
    return error(Kind::HostName, "host name " + text::quoted(host_name) + " does not end in \".local.\"");
  }
  if (host_name.size() > kMaxHostNameBytes) {
    return error(Kind::HostNameLength,
                 "host name is " + std::to_string(host_name.size()) + " bytes long; at most 255 are allowed");
  }
  for (const TxtProperty& p : txt) {
    if (!is_ascii(p.key)) return error(Kind::TxtKey, "TXT key " + text::quoted(p.key) + " is not ASCII");
    if (p.key.find('=') != std::string::npos) {
      return error(Kind::TxtKey, "TXT key " + text::quoted(p.key) + " contains \"=\"");
    }
    // Counted in bytes, the 1 being the "=": the key "name" leaves 250 bytes for its value.
    const std::size_t entry = p.key.size() + 1 + p.value.size();
    if (entry > kMaxTxtEntryBytes) {
      return error(Kind::TxtEntryLength, "TXT entry " + text::quoted(p.key) + " is " + std::to_string(entry) +
                                             " bytes long with its key and \"=\"; at most 255 are allowed");
    }
  }
  // Moved only here, since the error texts above still read the strings.
  return ServiceRecord{std::move(service_type), std::move(instance_name), std::move(host_name), port, std::move(txt)};
}

Result<ServiceRecord, MdnsError> agent_service_record(std::string_view agent_id, std::string_view display_name,
                                                      std::uint16_t port) {
  const std::string short_id = id12(agent_id);
  // The names carry the shortened id, the TXT entry the whole one. A display name over 250 bytes
  // fails here with TxtEntryLength.
  return build_service_record(
      std::string(kServiceType), "Vulo Device Agent " + short_id, agent_host_name(agent_id), port,
      {{"id", std::string(agent_id)}, {"name", std::string(display_name)}, {"version", std::string(kAgentVersion)}});
}

}  // namespace vulo::mdns
