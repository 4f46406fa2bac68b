// The authentication layer: decides for every request, routed or not,
// whether it may go on. The counter computer (loopback) is trusted;
// administration paths answer only it, except the redemption of a pairing
// session; every other /v1/ path needs the bearer token of an active paired
// client from anywhere else. Judged afresh on every request against the
// live state store, so a revocation holds from the next request on.
//
// Runs on the request's connection task; its only shared access is the
// state store's lock, for one scan of the clients.
#pragma once

#include <optional>

#include <boost/asio/ip/tcp.hpp>

#include "api/app_state.h"
#include "api/error.h"
#include "http/request.h"

namespace vulo::api {

// 127.0.0.0/8 and ::1; an IPv4-mapped IPv6 address is not loopback, nor is a
// request without a peer address.
bool is_loopback_peer(const std::optional<boost::asio::ip::tcp::endpoint>& peer);

// The refusal for `request`, or nothing when it may pass. Never reads the
// body.
std::optional<ApiError> check_paired_token(const AppState& state, const http::Request& request);

// `inner` wrapped in the layer.
http::Handler require_paired_token(AppState state, http::Handler inner);

}  // namespace vulo::api
