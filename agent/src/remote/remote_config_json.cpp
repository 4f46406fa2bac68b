/*
 * Converts a registration between JSON text and RemoteConfig. Reading goes through one field
 * table, and writing emits the same keys in the same order. Neither direction applies
 * RemoteConfig::validate, so an empty queue list reads without error.
 */
#include "remote/remote_config_json.h"

#include "json/record.h"
#include "json/writer.h"

namespace vulo::remote {

json::R<void> read_remote_config(json::Reader& r, RemoteConfig& out) {
  using json::Field;
  // The order also gives the positions in the array form: base URL, agent id, token, queues.
  static const std::array<Field<RemoteConfig>, 4> fields{{
      {"baseUrl", true, [](json::Reader& rr, RemoteConfig& o) { return json::read_into(rr, o.base_url); }},
      {"agentId", true, [](json::Reader& rr, RemoteConfig& o) { return json::read_into(rr, o.agent_id); }},
      {"token", true, [](json::Reader& rr, RemoteConfig& o) { return json::read_into(rr, o.token); }},
      {"sharedQueues", true,
       [](json::Reader& rr, RemoteConfig& o) { return json::read_string_list(rr, o.shared_queues); }},
  }};
  // The second text is the one reported for an array of the wrong length, so its 4 must follow the
  // table's size.
  return json::read_record(r, out, fields, {"struct RemoteConfig", "struct RemoteConfig with 4 elements"});
}

std::string write_remote_config(const RemoteConfig& config) {
  json::Writer w;
  w.begin_object();
  w.key("baseUrl").string(config.base_url);
  w.key("agentId").string(config.agent_id);
  w.key("token").string(config.token);
  w.key("sharedQueues").begin_array();
  for (const auto& q : config.shared_queues) w.string(q);
  w.end_array();
  w.end_object();
  return w.str();
}

}  // namespace vulo::remote
