/*
 * Wraps a handler so that a request is judged before the handler sees it. require_paired_token
 * builds the wrapper, authenticate asks check_paired_token on each call, and a refusal becomes the
 * response without the inner handler being started. The checks run from cheap to costly: method
 * and path, then peer address, then host names, and last the token, so the state store is asked
 * only about requests that nothing earlier has settled.
 */
#include "api/auth.h"

#include <memory>
#include <string_view>

#include <boost/asio/ip/address_v6.hpp>
#include <boost/beast/http/field.hpp>

#include "api/origin.h"
#include "base/text.h"

namespace vulo::api {
namespace {

ApiError local_only() {
  return ApiError::of(ErrorCode::LocalOnly, "This Device Agent administration endpoint is local-only");
}

ApiError unauthorized() { return ApiError::of(ErrorCode::Unauthorized, "A paired device-agent token is required"); }

struct Layer {
  AppState state;
  std::vector<std::string> own_names;
};

// Both pointers are taken by value so that the coroutine frame keeps the layer and the inner
// handler alive while it is suspended, even if the wrapping handler goes away. The request is only
// referenced and must outlive the awaitable.
boost::asio::awaitable<http::Response> authenticate(std::shared_ptr<const Layer> layer,
                                                    std::shared_ptr<const http::Handler> inner,
                                                    http::Request& request) {
  if (auto refusal = check_paired_token(layer->state, request, layer->own_names)) {
    co_return error_response(std::move(*refusal));
  }
  co_return co_await (*inner)(request);
}

// RFC 3986 IPv4address: four decimal octets of 0 to 255 without leading
// zeros (a browser writes every IPv4 host so).
bool is_ipv4_literal(std::string_view host) {
  for (int octet = 0; octet < 4; ++octet) {
    if (octet > 0) {
      if (!host.starts_with('.')) return false;
      host.remove_prefix(1);
    }
    std::size_t digits = 0;
    unsigned value = 0;
    // Reading up to four digits lets a fourth be noticed and refused below, and keeps value at
    // 9999 or less, so it cannot overflow however long the host is.
    while (digits < host.size() && digits < 4 && host[digits] >= '0' && host[digits] <= '9') {
      value = value * 10 + static_cast<unsigned>(host[digits] - '0');
      ++digits;
    }
    // "0" passes, while "01", "256" and an empty octet as in "1..2.3" fail.
    if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && host[0] == '0')) return false;
    host.remove_prefix(digits);
  }
  // Anything left over makes it a name: "1.2.3.4.5" still holds ".5" here.
  return host.empty();
}

bool is_ipv6_literal(std::string_view bracketed) {
  if (bracketed.size() < 2 || bracketed.front() != '[' || bracketed.back() != ']') return false;
  const std::string inside(bracketed.substr(1, bracketed.size() - 2));
  // A zone ("%25eth0") names no address of this computer to a browser.
  if (inside.find('%') != std::string::npos) return false;
  boost::system::error_code ec;
  boost::asio::ip::make_address_v6(inside, ec);
  return !ec;
}

// Lower case, without one trailing dot (the root of the DNS).
std::string comparable_name(std::string_view name) {
  // A lone "." is kept, so a name that was not empty does not become so.
  if (name.size() > 1 && name.ends_with('.')) name.remove_suffix(1);
  return text::ascii_lowercase(name);
}

bool names_this_computer(const http::Request& request, std::span<const std::string> own_names) {
  const auto host = http::header_text(request.headers(), boost::beast::http::field::host);
  // A missing Host fails at once; a missing authority below leaves the decision to Host alone.
  if (!host || !is_own_host(*host, own_names)) return false;
  const auto authority = request.target_authority();
  return !authority || is_own_host(*authority, own_names);
}

}  // namespace

bool is_loopback_peer(const std::optional<boost::asio::ip::tcp::endpoint>& peer) {
  if (!peer) return false;
  const auto address = peer->address();
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  return address.to_v6() == boost::asio::ip::address_v6::loopback();
}

bool is_own_host(std::string_view host, std::span<const std::string> own_names) {
  const auto parsed = http::parse_host_port(host);
  if (!parsed || parsed->host.empty()) return false;
  // Brackets settle the matter here: such a host is never compared with own_names.
  if (parsed->host.starts_with('[')) return is_ipv6_literal(parsed->host);
  // Folding comes before the comparisons, so "LOCALHOST." and "127.0.0.1." match as well.
  const std::string name = comparable_name(parsed->host);
  if (is_ipv4_literal(name) || name == "localhost") return true;
  for (const std::string& own : own_names) {
    if (!own.empty() && comparable_name(own) == name) return true;
  }
  return false;
}

std::optional<ApiError> check_paired_token(const AppState& state, const http::Request& request,
                                           std::span<const std::string> own_names) {
  std::string_view path = request.path();
  if (path.empty()) path = "/";
  const bool loopback = is_loopback_peer(request.peer());
  // A browser's CORS preflight carries no Authorization header, so OPTIONS has to pass before any
  // token is asked for.
  if (request.method() == http::Method::options) return std::nullopt;
  const bool admin = path.starts_with("/v1/admin/");
  if (admin && !path.ends_with("/redeem")) {
    if (!loopback) return local_only();
    if (!names_this_computer(request, own_names)) return untrusted_origin();
  }
  // An administration path that gets here has passed both checks above or ends in "/redeem";
  // neither kind needs a token.
  if (!path.starts_with("/v1/") || admin) return std::nullopt;
  if (loopback) return std::nullopt;

  const auto authorization = http::header_text(request.headers(), boost::beast::http::field::authorization);
  if (!authorization) return unauthorized();
  const std::string_view value = *authorization;
  constexpr std::string_view kScheme = "Bearer ";
  if (!value.starts_with(kScheme)) return unauthorized();
  const std::string_view token = text::trim_blanks(value.substr(kScheme.size()));
  if (token.empty()) return unauthorized();
  // A missing, malformed, empty or inactive token gets the same answer, so the response does not
  // tell which it was.
  if (!state.state->has_active_token(token)) return unauthorized();
  return std::nullopt;
}

http::Handler require_paired_token(AppState state, http::Handler inner, std::vector<std::string> own_names) {
  // Shared ownership lets copies of the returned handler, and the requests running through them,
  // use one immutable layer.
  auto layer = std::make_shared<const Layer>(Layer{std::move(state), std::move(own_names)});
  auto shared_inner = std::make_shared<const http::Handler>(std::move(inner));
  return [layer, shared_inner](http::Request& request) { return authenticate(layer, shared_inner, request); };
}

}  // namespace vulo::api
