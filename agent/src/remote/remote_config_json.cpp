#include "remote/remote_config_json.h"

#include "json/record.h"
#include "json/writer.h"

namespace vulo::remote {

json::R<void> read_remote_config(json::Reader& r, RemoteConfig& out) {
  static const std::array fields{
      json::field<&RemoteConfig::base_url>("baseUrl", true),
      json::field<&RemoteConfig::agent_id>("agentId", true),
      json::field<&RemoteConfig::token>("token", true),
      json::field<&RemoteConfig::shared_queues, json::read_string_list>("sharedQueues", true),
  };
  return json::read_record(r, out, fields, {"struct RemoteConfig"});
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
