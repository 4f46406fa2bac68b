/*
 * Answers the status, register and disconnect requests for the one remote registration this
 * computer can hold. The POST handlers parse their body, check the origin and the presence of a
 * store, and then call register_remote or unregister_remote. These two compare the request with
 * the held registration and save under the change lock; an empty optional from them means success
 * and becomes a 204. The status handler reads the current registration without that lock.
 */
#include "api/remote_routes.h"

#include <array>
#include <utility>

#include "api/extract.h"
#include "api/handler.h"
#include "api/origin.h"
#include "json/record.h"
#include "json/writer.h"
#include "remote/remote_config_json.h"

namespace vulo::api {
namespace {

ApiError remote_unavailable() {
  return ApiError::of(ErrorCode::RemoteUnavailable, "Remote printing setup is unavailable");
}

ApiError setup_failed(std::string message) { return ApiError::of(ErrorCode::RemoteSetupFailed, std::move(message)); }

}  // namespace

json::R<void> read_remote_disconnect(json::Reader& r, RemoteDisconnect& out) {
  static const std::array fields{
      json::field<&RemoteDisconnect::agent_id>("agentId", true),
  };
  return json::read_record(r, out, fields, {"struct RemoteDisconnect"});
}

// The token and the queue names are left out on purpose of the answer's shape: a caller learns
// which registration is held, not the credential it uses.
std::string remote_status_body(const std::optional<remote::RemoteConfig>& current) {
  json::Writer w;
  w.begin_object();
  if (current) {
    w.key("agentId").string(current->agent_id);
    w.key("baseUrl").string(current->base_url);
    w.key("configured").boolean(true);
  } else {
    w.key("configured").boolean(false);
  }
  w.end_object();
  return w.str();
}

std::optional<remote::RemoteError> register_remote(const remote::RemoteStore& store, remote::RemoteConfig config) {
  // Held until the function returns, so that reading the current registration and saving the new
  // one are a single step. Otherwise two requests could both find none held, and the later save
  // would replace the earlier one.
  auto guard = store.lock_changes();
  if (!guard) return remote::remote_error("Remote configuration is unavailable");
  const std::optional<remote::RemoteConfig> current = store.current();
  if (!current) {
    if (auto saved = remote::save_remote_config(store, std::move(config)); !saved) return saved.error();
    return std::nullopt;
  }
  // Registering the held registration again keeps the worker running.
  if (*current == config) return std::nullopt;
  // The comparison covers the whole record, including the order of the queues: the same
  // registration with "labels" and "kitchen" swapped ends here.
  return remote::remote_error("Disconnect the existing registration before sharing this computer again");
}

// With nothing held, any id is accepted; with a registration held, a different id leaves it and
// its file untouched.
std::optional<remote::RemoteError> unregister_remote(const remote::RemoteStore& store, const std::string& agent_id) {
  auto guard = store.lock_changes();
  if (!guard) return remote::remote_error("Remote configuration is unavailable");
  const std::optional<remote::RemoteConfig> current = store.current();
  if (current && current->agent_id != agent_id) return remote::remote_error("The local registration changed");
  // Written even when nothing was registered: the file's "null" then
  // outranks a registration still in the configuration file.
  if (auto saved = remote::save_remote_config(store, std::nullopt); !saved) return saved.error();
  return std::nullopt;
}

boost::asio::awaitable<http::Response> remote_status(AppState state, http::Request& request) {
  if (auto origin = check_web_origin(request.headers()); !origin) co_return error_response(origin.error());
  if (!state.remote) co_return error_response(remote_unavailable());
  co_return json_response(http::Status::ok, remote_status_body(state.remote->current()));
}

boost::asio::awaitable<http::Response> configure_remote(AppState state, http::Request& request) {
  // The body is read before the origin is looked at, so a malformed one gets the framework's
  // rejection whatever its origin.
  auto body = co_await read_json_body<remote::RemoteConfig>(request, request.body_limit(), remote::read_remote_config);
  if (!body) co_return rejection_response(body.error());
  if (auto origin = check_web_origin(request.headers()); !origin) co_return error_response(origin.error());
  // Runs before the store is touched, so an invalid registration, such as one with a 20-character
  // token, is a 400 and writes nothing.
  if (auto invalid = body->validate()) {
    co_return error_response(ApiError::bad_request(ErrorCode::InvalidRemoteConfig, std::move(*invalid)));
  }
  if (!state.remote) co_return error_response(remote_unavailable());
  if (auto failed = register_remote(*state.remote, std::move(*body))) {
    co_return error_response(setup_failed(failed->display()));
  }
  co_return status_result_into_response(http::Status::no_content);
}

boost::asio::awaitable<http::Response> disconnect_remote(AppState state, http::Request& request) {
  auto body = co_await read_json_body<RemoteDisconnect>(request, request.body_limit(), read_remote_disconnect);
  if (!body) co_return rejection_response(body.error());
  if (auto origin = check_web_origin(request.headers()); !origin) co_return error_response(origin.error());
  if (!state.remote) co_return error_response(remote_unavailable());
  // Whatever went wrong, the operator is told the same: the cause (another
  // registration, a broken lock, a failed write) is not shown.
  if (unregister_remote(*state.remote, body->agent_id)) {
    co_return error_response(setup_failed("Could not disconnect the current registration"));
  }
  co_return status_result_into_response(http::Status::no_content);
}

}  // namespace vulo::api
