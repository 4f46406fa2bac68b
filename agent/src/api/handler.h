// The shape of every route handler of the local HTTP API: a copy of the
// shared handler state and the request (path parameters set by the router,
// body still unread), giving the answer. Errors are answered through
// error_response, so a handler never throws.
//
// Handlers run on the request's connection task.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/app_state.h"
#include "http/request.h"

namespace vulo::api {

using RouteHandler = boost::asio::awaitable<http::Response> (*)(AppState state, http::Request& request);

}  // namespace vulo::api
