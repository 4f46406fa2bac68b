/*
 * Four coroutine handlers drive a pairing through the shared state store, with a reader for the
 * one request body they need. Creating a session stores an id, a secret and an expiry. Redeeming
 * takes that session out again and, if it is still valid and the secret matches, puts a client in
 * its place and answers with a new bearer token. Listing and revoking then work on the stored
 * clients. Refusals are returned as error responses, and the store is the only state the handlers
 * share.
 */
#include "api/pairing_routes.h"

#include <array>
#include <string_view>
#include <utility>

#include "api/extract.h"
#include "api/handler.h"
#include "api/origin.h"
#include "base/text.h"
#include "ids/ids.h"
#include "jobs/error.h"
#include "json/record.h"
#include "json/writer.h"

namespace vulo::api {
namespace {

constexpr std::string_view kDefaultClientName = "Vulo mobile";

// One answer for an unknown, used, expired or wrongly redeemed session, so a
// caller learns nothing about which it was.
ApiError invalid_pairing_session() {
  return ApiError::of(ErrorCode::InvalidPairingSession, "Pairing session is invalid or expired");
}

}  // namespace

json::R<void> read_pairing_redeem_request(json::Reader& r, PairingRedeemRequest& out) {
  // The order matters as well as the names: the array form is read by position, so swapping the
  // entries would take the client name for the secret.
  static const std::array fields{
      json::field<&PairingRedeemRequest::secret>("secret", true),
      json::field<&PairingRedeemRequest::client_name>("clientName", false),
  };
  return json::read_record(r, out, fields, {"struct PairingRedeemRequest"});
}

boost::asio::awaitable<http::Response> create_pairing_session(AppState state, http::Request& request) {
  // The request's body is never read, so whatever a caller sends with it has no effect.
  if (auto origin = check_web_origin(request.headers()); !origin) co_return error_response(origin.error());
  state::PairingSession session{ids::new_id(), ids::new_token(),
                                ids::now_unix_ms(state.state->clock()) + kPairingSessionLifetimeMs};
  state.state->add_pairing_session(session);
  json::Writer w;
  w.begin_object();
  w.key("agentId").string(state.state->agent_id());
  w.key("displayName").string(state.state->display_name());
  w.key("sessionId").string(session.session_id);
  w.key("secret").string(session.secret);
  w.key("expiresAtUnixMs").number(session.expires_at_unix_ms);
  w.key("port").number(std::uint64_t{state.config->listen_port});
  w.end_object();
  co_return json_response(http::Status::ok, w.str());
}

boost::asio::awaitable<http::Response> redeem_pairing_session(AppState state, http::Request& request) {
  const std::string session_id(request.path_param("session_id").value_or(std::string_view()));
  // Reading comes before the session is taken, so a body refused here leaves the session open for
  // another try.
  auto body = co_await read_json_body<PairingRedeemRequest>(request, request.body_limit(), read_pairing_redeem_request);
  if (!body) co_return rejection_response(body.error());

  // Taken out before anything is checked: every attempt, good or bad, uses
  // the session up, so a secret cannot be guessed at more than once.
  const auto session = state.state->take_pairing_session(session_id);
  if (!session) co_return error_response(invalid_pairing_session());
  const std::uint64_t now = ids::now_unix_ms(state.state->clock());
  // The comparison is strict: a session opened at 0 can still be redeemed at 300000 ms and is
  // refused from 300001 ms on.
  if (session->expires_at_unix_ms < now) co_return error_response(invalid_pairing_session());
  if (!ids::constant_time_eq(session->secret, body->secret)) co_return error_response(invalid_pairing_session());

  state::PairedClient client;
  client.id = ids::new_id();
  // Trimming comes before the empty test, so a name of blanks alone also takes the default.
  client.name = text::trim_unicode(body->client_name);
  if (client.name.empty()) client.name = kDefaultClientName;
  const std::string token = client.id + "." + ids::new_token();
  // The hash covers the whole token, client id and dot included, not just the random part.
  client.token_hash = ids::token_hash(token);
  client.created_at_unix_ms = ids::now_unix_ms(state.state->clock());
  // Copied because the client is moved into the store before the answer is written.
  const std::string client_id = client.id;
  state.state->add_paired_client(std::move(client));

  json::Writer w;
  w.begin_object();
  w.key("agentId").string(state.state->agent_id());
  w.key("displayName").string(state.state->display_name());
  w.key("clientId").string(client_id);
  w.key("token").string(token);
  w.end_object();
  co_return json_response(http::Status::ok, w.str());
}

boost::asio::awaitable<http::Response> list_paired_clients(AppState state, http::Request& request) {
  if (auto origin = check_web_origin(request.headers()); !origin) co_return error_response(origin.error());
  json::Writer w;
  w.begin_array();
  for (const state::PairedClient& client : state.state->paired_clients()) state::write_paired_client(w, client);
  w.end_array();
  co_return json_response(http::Status::ok, w.str());
}

boost::asio::awaitable<http::Response> revoke_paired_client(AppState state, http::Request& request) {
  if (auto origin = check_web_origin(request.headers()); !origin) co_return error_response(origin.error());
  const std::string client_id(request.path_param("client_id").value_or(std::string_view()));
  // A client that is already revoked still counts as known, so repeating the call answers 204
  // again.
  if (!state.state->revoke_client(client_id)) {
    co_return error_response(ApiError::not_found(ErrorCode::UnknownClient, "Unknown paired client"));
  }
  co_return http::empty_response(http::Status::no_content);
}

}  // namespace vulo::api
