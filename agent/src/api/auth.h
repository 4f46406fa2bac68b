// The authentication layer: decides for every request, routed or not,
// whether it may go on. The counter computer (loopback) is trusted;
// administration paths answer only it, except the redemption of a pairing
// session; every other /v1/ path needs the bearer token of an active paired
// client from anywhere else. The routes that answer the counter computer
// alone also hold the request's host to the names by which it reaches
// itself: a page on a name that its owner points at 127.0.0.1 (DNS
// rebinding) is the same origin to the browser, sends no Origin with a GET,
// and would otherwise read them. Judged afresh on every request against the
// live state store, so a revocation holds from the next request on.
//
// Runs on the request's connection task; its only shared access is the
// state store's lock, for one scan of the clients.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "api/jobs_names.h"
#include "http/request.h"
#include "jobs/app_state.h"
#include "jobs/error.h"

namespace vulo::api {

// 127.0.0.0/8 and ::1; an IPv4-mapped IPv6 address is not loopback, nor is a
// request without a peer address.
bool is_loopback_peer(const std::optional<boost::asio::ip::tcp::endpoint>& peer);

// Whether `host`, a Host header value or a target's authority with or
// without a port, names this computer in a way that no one else's DNS
// decides: an IP literal (IPv4 in dotted decimal, or IPv6 in brackets),
// localhost, or one of `own_names` (the mDNS host name, the computer's
// names). Letter case and one trailing dot do not matter.
bool is_own_host(std::string_view host, std::span<const std::string> own_names);

// The refusal for `request`, or nothing when it may pass. Never reads the
// body. A request to a route that answers loopback peers only is refused
// with 403 untrustedOrigin unless its Host, and the authority of an
// absolute-form target, are is_own_host with `own_names`; without a Host it
// is refused too.
std::optional<ApiError> check_paired_token(const AppState& state, const http::Request& request,
                                           std::span<const std::string> own_names = {});

// `inner` wrapped in the layer.
http::Handler require_paired_token(AppState state, http::Handler inner, std::vector<std::string> own_names = {});

}  // namespace vulo::api
