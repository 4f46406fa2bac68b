// The local HTTP API assembled: the route table with a preflight answer on
// every path, and the three layers every request passes in this order: CORS,
// authentication, body limit. Also the two informational routes.
//
// build_router runs once at start-up; the handler it returns serves any
// number of connection tasks at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/jobs_names.h"
#include "config/model.h"
#include "http/request.h"
#include "jobs/app_state.h"

namespace vulo::api {

struct RouterOptions {
  // The names by which a browser on the counter computer reaches the agent
  // besides IP literals and localhost: the mDNS host name and the
  // computer's own names, set at start-up. The loopback-only routes refuse
  // a request addressed to any other host (the authentication layer).
  std::vector<std::string> own_host_names;
};

http::Handler build_router(AppState state, RouterOptions options = {});

// Sets the four CORS headers on every answer of `inner`, replacing any value
// a handler set.
http::Handler add_cors_headers(http::Handler inner);

boost::asio::awaitable<http::Response> preflight(AppState state, http::Request& request);
boost::asio::awaitable<http::Response> health(AppState state, http::Request& request);
boost::asio::awaitable<http::Response> agent_info(AppState state, http::Request& request);

}  // namespace vulo::api
