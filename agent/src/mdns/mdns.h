// mDNS advertising of the agent: the service "_vulo-device._tcp.local." with
// the agent's short id in its instance and host names, the HTTP API's port
// and the TXT entries id, name and version. Optional by design: every
// failure is a warning and the agent serves on without it.
//
// advertise_mdns and stop_mdns run on start-up's thread, which blocks only
// while the responder starts and takes the record.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "mdns/responder.h"

namespace vulo::mdns {

// The running responder with the agent's service registered on it.
// Move-only; dropping it releases the responder without unregistering.
class MdnsHandle {
 public:
  explicit MdnsHandle(std::unique_ptr<Responder> responder) : responder_(std::move(responder)) {}

 private:
  std::unique_ptr<Responder> responder_;
};

// Starts `responders`' responder and registers the agent's record with it;
// no handle when either fails (after the warning, with the responder shut
// down again if it had started).
std::optional<MdnsHandle> advertise_mdns(std::string_view agent_id, std::string_view display_name, std::uint16_t port,
                                         Responders& responders = system_responders());

// Releases the handle, if there is one. No unregistration is sent and the
// responder is not shut down: its thread ends with the process.
void stop_mdns(std::optional<MdnsHandle> handle);

}  // namespace vulo::mdns
