// Pairing and the paired-client administration. On the counter computer the
// operator's web application opens a short-lived pairing session; another
// device redeems it over the network with the session's one-time secret and
// receives its bearer token, which the agent keeps only as a hash and never
// shows again. The operator lists the paired clients and revokes them.
// Everything but the redemption answers loopback peers only (the
// authentication layer) and, inside, only trusted web origins.
//
// Handlers run on the request's connection task; the store's locks are held
// only inside its own operations.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "api/jobs_names.h"
#include "http/request.h"
#include "jobs/app_state.h"
#include "json/reader.h"

namespace vulo::api {

// How long a new session can be redeemed.
inline constexpr std::uint64_t kPairingSessionLifetimeMs = 300'000;

// The body of a redemption.
struct PairingRedeemRequest {
  std::string secret;
  std::string client_name;  // optional; empty when absent

  bool operator==(const PairingRedeemRequest&) const = default;
};

// `secret` required, `clientName` optional (a string; null is refused),
// unknown keys skipped; or the array of both in that order.
json::R<void> read_pairing_redeem_request(json::Reader& r, PairingRedeemRequest& out);

// POST /v1/admin/pairing/sessions
boost::asio::awaitable<http::Response> create_pairing_session(AppState state, http::Request& request);
// POST /v1/admin/pairing/sessions/{session_id}/redeem
boost::asio::awaitable<http::Response> redeem_pairing_session(AppState state, http::Request& request);
// GET /v1/admin/paired-clients
boost::asio::awaitable<http::Response> list_paired_clients(AppState state, http::Request& request);
// POST /v1/admin/paired-clients/{client_id}
boost::asio::awaitable<http::Response> revoke_paired_client(AppState state, http::Request& request);

}  // namespace vulo::api
