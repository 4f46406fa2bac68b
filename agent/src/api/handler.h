// The shape of every route handler of the local HTTP API: a copy of the
// shared handler state and the request (path parameters set by the router,
// body still unread), giving the answer. Errors are answered through
// error_response, so a handler never throws.
//
// Handlers run on the request's connection task.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/field.hpp>

#include "api/jobs_names.h"
#include "http/request.h"
#include "jobs/app_state.h"

namespace vulo::api {

using RouteHandler = boost::asio::awaitable<http::Response> (*)(AppState state, http::Request& request);

// A successful JSON answer: `status`, Content-Type "application/json" and
// the compact JSON text `body`.
inline http::Response json_response(http::Status status, std::string body) {
  http::Response response = http::empty_response(status);
  response.set(boost::beast::http::field::content_type, "application/json");
  response.body() = std::move(body);
  return response;
}

}  // namespace vulo::api
