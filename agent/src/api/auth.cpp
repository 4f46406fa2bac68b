/*
 * Wraps a handler so that each request is judged before it runs: a refusal becomes an error
 * response and the handler is not called. `check_paired_token` first settles the cases that need
 * no token, in an order that matters, and asks the state store only about a non-empty bearer
 * token.
 */
#include "api/auth.h"

#include <memory>
#include <string_view>

#include <boost/beast/http/field.hpp>

#include "base/text.h"

namespace vulo::api {
namespace {

ApiError local_only() {
  return ApiError::of(ErrorCode::LocalOnly, "This Device Agent administration endpoint is local-only");
}

ApiError unauthorized() { return ApiError::of(ErrorCode::Unauthorized, "A paired device-agent token is required"); }

// Takes both pointers by value, so the coroutine frame keeps the state and the handler alive while
// `inner` is suspended. The request is only referenced and must outlive the call.
boost::asio::awaitable<http::Response> authenticate(std::shared_ptr<const AppState> state,
                                                    std::shared_ptr<const http::Handler> inner,
                                                    http::Request& request) {
  if (auto refusal = check_paired_token(*state, request)) co_return error_response(std::move(*refusal));
  co_return co_await (*inner)(request);
}

}  // namespace

bool is_loopback_peer(const std::optional<boost::asio::ip::tcp::endpoint>& peer) {
  if (!peer) return false;
  const auto address = peer->address();
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  return address.to_v6() == boost::asio::ip::address_v6::loopback();
}

std::optional<ApiError> check_paired_token(const AppState& state, const http::Request& request) {
  std::string_view path = request.path();
  if (path.empty()) path = "/";
  const bool loopback = is_loopback_peer(request.peer());
  // OPTIONS passes before the path is judged, admin paths included; browsers send CORS preflights
  // without an Authorization header.
  if (request.method() == http::Method::options) return std::nullopt;
  const bool admin = path.starts_with("/v1/admin/");
  if (admin && !loopback && !path.ends_with("/redeem")) return local_only();
  // Admin paths that get this far came from loopback or end in `/redeem`, so they pass without a
  // token.
  if (!path.starts_with("/v1/") || admin) return std::nullopt;
  if (loopback) return std::nullopt;

  const auto authorization = http::header_text(request.headers(), boost::beast::http::field::authorization);
  if (!authorization) return unauthorized();
  const std::string_view value = *authorization;
  constexpr std::string_view kScheme = "Bearer ";
  if (!value.starts_with(kScheme)) return unauthorized();
  const std::string_view token = text::trim_blanks(value.substr(kScheme.size()));
  if (token.empty()) return unauthorized();
  if (!state.state->has_active_token(token)) return unauthorized();
  return std::nullopt;
}

http::Handler require_paired_token(AppState state, http::Handler inner) {
  auto shared_state = std::make_shared<const AppState>(std::move(state));
  auto shared_inner = std::make_shared<const http::Handler>(std::move(inner));
  return [shared_state, shared_inner](http::Request& request) {
    return authenticate(shared_state, shared_inner, request);
  };
}

}  // namespace vulo::api
