/*
 * Carries advertising from start to release: a responder is started, the agent's record is built,
 * and the record is registered on that responder. A step that fails logs its own warning and ends
 * the attempt with no handle. On success the handle takes sole ownership of the responder, and
 * stop_mdns later destroys it through that handle.
 */
#include "mdns/mdns.h"

#include <mutex>
#include <utility>
#include <vector>

#include "log/log.h"
#include "log/targets.h"

namespace vulo::mdns {

std::optional<MdnsHandle> advertise_mdns(std::string_view agent_id, std::string_view display_name, std::uint16_t port,
                                         Responders& responders) {
  auto started = responders.start();
  if (!started) {
    log::warn(log::targets::kMdns, "Unable to start mDNS discovery; QR pairing remains available",
              {{"error", started.error().display()}});
    return std::nullopt;
  }
  std::unique_ptr<Responder> responder = std::move(*started);

  auto record = agent_service_record(agent_id, display_name, port);
  if (!record) {
    log::warn(log::targets::kMdns, "Unable to construct the Device Agent mDNS record",
              {{"error", record.error().display()}});
    // The responder was started before the record was built, so a record error has to stop it too.
    responder->shutdown();
    return std::nullopt;
  }
  auto registered = responder->register_service(*record);
  if (!registered) {
    log::warn(log::targets::kMdns, "Unable to advertise the Device Agent over mDNS",
              {{"error", registered.error().display()}});
    responder->shutdown();
    return std::nullopt;
  }
  return MdnsHandle(std::move(responder));
}

void stop_mdns(std::optional<MdnsHandle> handle) { handle.reset(); }

void keep_until_exit(std::shared_ptr<void> state) {
  // Never freed: the responder's thread may still use what it holds.
  static auto* kept = new std::vector<std::shared_ptr<void>>();
  static std::mutex mu;
  // Callers on different threads may append at once, and push_back may reallocate the list.
  std::lock_guard lock(mu);
  kept->push_back(std::move(state));
}

}  // namespace vulo::mdns
