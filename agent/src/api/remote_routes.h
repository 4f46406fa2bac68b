// The remote administration routes: the web application on the counter
// computer looks at, registers and disconnects the agent's registration
// with the cloud service. Loopback peers only (the authentication layer) and
// only trusted web origins; every change goes through the registration
// store's save under its change lock, so changes come one at a time and each
// saved one restarts the relay worker.
//
// Handlers run on the request's connection task. The change lock is taken
// and released inside one plain call, never across a suspension.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "api/jobs_names.h"
#include "http/request.h"
#include "jobs/app_state.h"
#include "jobs/error.h"
#include "json/reader.h"
#include "remote/remote_config.h"
#include "remote/remote_store.h"

namespace vulo::api {

// The body of a disconnect: `agentId` required, other keys skipped.
struct RemoteDisconnect {
  std::string agent_id;
};
json::R<void> read_remote_disconnect(json::Reader& r, RemoteDisconnect& out);

// {"configured":false}, or {"agentId":…,"baseUrl":…,"configured":true}.
std::string remote_status_body(const std::optional<remote::RemoteConfig>& current);

// Registers `config` unless another registration is held; the same one
// again changes nothing. A failure carries the text the route answers with.
std::optional<remote::RemoteError> register_remote(const remote::RemoteStore& store, remote::RemoteConfig config);

// Saves no registration when none is held or the held one has `agent_id`.
std::optional<remote::RemoteError> unregister_remote(const remote::RemoteStore& store, const std::string& agent_id);

// GET /v1/admin/remote
boost::asio::awaitable<http::Response> remote_status(AppState state, http::Request& request);
// POST /v1/admin/remote
boost::asio::awaitable<http::Response> configure_remote(AppState state, http::Request& request);
// POST /v1/admin/remote/disconnect
boost::asio::awaitable<http::Response> disconnect_remote(AppState state, http::Request& request);

}  // namespace vulo::api
