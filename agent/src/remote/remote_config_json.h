// The JSON form of RemoteConfig: read under the agent's record rules (object
// with the four keys, or an array of four values), written compactly with the
// keys in declaration order. Used by the configuration file, the
// registration file and the administration route alike.
#pragma once

#include <string>

#include "json/reader.h"
#include "remote/remote_config.h"

namespace vulo::remote {

json::R<void> read_remote_config(json::Reader& r, RemoteConfig& out);

// {"baseUrl":"...","agentId":"...","token":"...","sharedQueues":["..."]}
std::string write_remote_config(const RemoteConfig& config);

}  // namespace vulo::remote
