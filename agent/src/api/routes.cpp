/*
 * Turns a constant table of routes into the one handler that serves the API. Each row is bound to
 * the shared application state and added to the router, along with a preflight for its path. The
 * router's handler is then wrapped from the inside out, so the layer added last sees the request
 * first and the answer last. The informational handlers at the end write their JSON directly.
 */
#include "api/routes.h"

#include <limits>
#include <memory>
#include <string_view>

#include <boost/beast/http/field.hpp>

#include "api/auth.h"
#include "api/device_routes.h"
#include "api/extract.h"
#include "api/form_routes.h"
#include "api/print_routes.h"
#include "api/remote_routes.h"
#include "api/handler.h"
#include "api/pairing_routes.h"
#include "base/process.h"
#include "base/version.h"
#include "http/router.h"
#include "json/writer.h"

namespace vulo::api {
namespace {

using http::Method;

struct Route {
  Method method;
  std::string_view path;
  RouteHandler handler;
};

// Every route in the order the router adds them; each path also answers
// OPTIONS with the preflight.
const Route kRoutes[] = {
    {Method::get, "/health", health},
    {Method::get, "/v1/admin/remote", remote_status},
    {Method::post, "/v1/admin/remote", configure_remote},
    {Method::post, "/v1/admin/remote/disconnect", disconnect_remote},
    {Method::get, "/v1/agent", agent_info},
    {Method::get, "/v1/printer-defaults", get_printer_defaults},
    {Method::get, "/v1/printers", list_printers},
    {Method::get, "/v1/admin/printers", list_local_printers},
    {Method::get, "/v1/scales", list_scales},
    {Method::get, "/v1/scales/{scale_alias}/reading", read_scale},
    {Method::post, "/v1/print-jobs", submit_print_job},
    {Method::post, "/v1/print-jobs/{printer_alias}", print_to_printer},
    {Method::post, "/v1/print-jobs/by-media/{media}", print_by_media},
    {Method::post, "/v1/print-jobs/by-media/{media}/typst", print_typst_by_media},
    {Method::post, "/v1/print-jobs/by-media/{media}/typst-bundle", print_typst_bundle},
    {Method::post, "/v1/admin/pairing/sessions", create_pairing_session},
    {Method::post, "/v1/admin/pairing/sessions/{session_id}/redeem", redeem_pairing_session},
    {Method::get, "/v1/admin/paired-clients", list_paired_clients},
    {Method::post, "/v1/admin/paired-clients/{client_id}", revoke_paired_client},
    {Method::post, "/v1/admin/printer-defaults", set_printer_default},
};

// The returned handler holds its own copy of the state. The handlers defined here take AppState by
// value, so each call's coroutine has a copy too and does not depend on this closure while
// suspended. The request is passed by reference and must outlive the call.
http::Handler bind_state(const AppState& state, RouteHandler handler) {
  return [state, handler](http::Request& request) { return handler(state, request); };
}

// A free coroutine taking the shared_ptr by value, so its frame keeps the inner handler alive
// across the co_await. Captures of a coroutine lambda would live in the lambda object instead. If
// the inner handler throws, the exception passes through and no headers are set.
boost::asio::awaitable<http::Response> with_cors(std::shared_ptr<const http::Handler> inner, http::Request& request) {
  http::Response response = co_await (*inner)(request);
  response.set("access-control-allow-origin", "*");
  response.set("access-control-allow-methods", "GET, POST, OPTIONS");
  response.set("access-control-allow-headers", "Authorization, Content-Type");
  response.set("access-control-allow-private-network", "true");
  co_return response;
}

http::Handler limit_bodies(std::uint64_t limit, http::Handler inner) {
  auto shared = std::make_shared<const http::Handler>(std::move(inner));
  return [limit, shared](http::Request& request) {
    // Set before the inner handler is called, so the limit is in place when a route handler starts
    // on the request.
    request.set_body_limit(limit);
    return (*shared)(request);
  };
}

}  // namespace

http::Handler add_cors_headers(http::Handler inner) {
  auto shared = std::make_shared<const http::Handler>(std::move(inner));
  return [shared](http::Request& request) { return with_cors(shared, request); };
}

http::Handler build_router(AppState state, RouterOptions options) {
  http::Router router;
  for (const Route& route : kRoutes) {
    // A path with two rows, such as /v1/admin/remote with GET and POST, gets its OPTIONS entry
    // added twice with the same answer.
    router.add(route.method, route.path, bind_state(state, route.handler));
    router.add(Method::options, route.path, bind_state(state, preflight));
  }
  // The limit is worked out once, here, and stays fixed for the life of the handler.
  // Authentication goes outside it, so a refused request gets no further, and CORS goes outside
  // both, so that a browser page can read refusals as well.
  http::Handler app = limit_bodies(request_body_limit(state.config->limits), router.handler());
  app = require_paired_token(state, std::move(app), std::move(options.own_host_names));
  return add_cors_headers(std::move(app));
}

// Sends no CORS headers itself; the outer layer adds them to this empty 204.
boost::asio::awaitable<http::Response> preflight(AppState, http::Request&) {
  co_return http::empty_response(http::Status::no_content);
}

boost::asio::awaitable<http::Response> health(AppState, http::Request&) {
  json::Writer w;
  w.begin_object()
      .key("status")
      .string("ok")
      .key("version")
      .string(kAgentVersion)
      .key("pid")
      .number(std::uint64_t{current_process_id()})
      .end_object();
  co_return json_response(http::Status::ok, w.str());
}

// The id and display name are read from the state store on each request, not fixed when the router
// is built.
boost::asio::awaitable<http::Response> agent_info(AppState state, http::Request&) {
  json::Writer w;
  w.begin_object()
      .key("agentId")
      .string(state.state->agent_id())
      .key("displayName")
      .string(state.state->display_name())
      .key("version")
      .string(kAgentVersion)
      .key("capabilities")
      .begin_array()
      .string("typstBundle")
      .end_array()
      .end_object();
  co_return json_response(http::Status::ok, w.str());
}

}  // namespace vulo::api
