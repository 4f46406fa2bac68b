/*
 * These tests send requests through the complete router, so authentication, body parsing and the
 * pairing handlers are exercised together, and then compare the answers with what the store holds.
 * A fixture shares one store and one movable clock between the router and the test, which lets
 * expiry and timestamps be checked to the millisecond. Helpers open a session from loopback and
 * redeem it from a network address; most tests build on that pair of steps.
 */
#include "api/pairing_routes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "api/routes.h"
#include "api/test_support.h"
#include "ids/fakes.h"
#include "ids/ids.h"
#include "jobs/error.h"

namespace vulo::api {
namespace {

using http::Method;
using testing::RequestShape;

// The start time in Unix milliseconds, from which most expected times are computed. The listing
// test spells out 1767225600000 and 1767225605000 in its JSON, so those literals must change
// together with this value.
constexpr std::int64_t kStart = 1767225600000;
// Any address that is not loopback serves here: it makes the administration routes answer 403
// while redemption stays reachable.
constexpr std::string_view kNetworkPeer = "192.168.1.20";
const std::string kInvalidSession =
    R"({"code":"invalidPairingSession","message":"Pairing session is invalid or expired"})";

// Capitals fail on purpose, since the redemption test relies on an upper-case secret being a
// different one.
bool is_lower_hex(std::string_view text, std::size_t length) {
  return text.size() == length &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Boost.JSON keeps members in the order they were parsed, so comparing this list checks the order
// of the keys as well as their presence.
std::vector<std::string> keys_of(const boost::json::object& object) {
  std::vector<std::string> keys;
  for (const auto& member : object) keys.emplace_back(member.key());
  return keys;
}

// A missing key or a value that is not a string throws, which fails the running test instead of
// yielding an empty text.
std::string text_of(const boost::json::object& object, std::string_view key) {
  return std::string(object.at(key).as_string());
}

struct Session {
  std::string id;
  std::string secret;
};

// A router over a store whose clock the test moves; the agent listens on
// port 40911.
class PairingRoutes : public ::testing::Test {
 protected:
  PairingRoutes() {
    state::StateStoreEnv env;
    env.clock = &clock_;
    // The test keeps its own handle to the store the router uses, so it can inspect records that
    // no answer shows in full.
    store_ = std::make_shared<state::StateStore>(std::nullopt, state::PersistedState::fresh(), false, env);
    auto config = config::AgentConfig::defaults();
    config.listen_port = 40911;
    handler_ = build_router(testing::Fakes().state(std::move(config)).with_state_store(store_));
  }

  http::Response serve(RequestShape shape) { return testing::serve(handler_, shape); }

  // The session's lifetime starts at the clock's present value, so a test sets the clock before
  // calling this. The check is an EXPECT because ASSERT macros cannot be used in a function that
  // returns a value.
  Session open_session() {
    const http::Response answer = serve({Method::post, "/v1/admin/pairing/sessions", "127.0.0.1", {}, {}});
    EXPECT_EQ(answer.result_int(), 200u) << answer.body();
    const auto object = boost::json::parse(answer.body()).as_object();
    return {text_of(object, "sessionId"), text_of(object, "secret")};
  }

  // A redemption from another computer.
  http::Response redeem(const std::string& session_id, std::string body,
                        std::string content_type = "application/json") {
    RequestShape shape{Method::post,
                       "/v1/admin/pairing/sessions/" + session_id + "/redeem",
                       std::string(kNetworkPeer),
                       {},
                       std::move(body)};
    // An empty type sends no Content-Type header at all, which is a different case from sending a
    // wrong one.
    if (!content_type.empty()) shape.headers.emplace_back("Content-Type", std::move(content_type));
    return serve(std::move(shape));
  }

  // The secret is pasted in without escaping, which works because secrets are lower-case hex
  // digits.
  static std::string redeem_body(const std::string& secret) { return R"({"secret":")" + secret + R"("})"; }

  // Pairs a client; its id and token.
  std::pair<std::string, std::string> pair(std::string body_after_secret = "}") {
    // The argument continues the JSON right after the secret's closing quote and must close the
    // object itself. For example, `,"clientName":"Front"}` adds a name, while the default `}`
    // sends the secret alone.
    const Session session = open_session();
    const http::Response answer = redeem(session.id, R"({"secret":")" + session.secret + "\"" + body_after_secret);
    EXPECT_EQ(answer.result_int(), 200u) << answer.body();
    const auto object = boost::json::parse(answer.body()).as_object();
    return {text_of(object, "clientId"), text_of(object, "token")};
  }

  // Calls a route that needs a token when the peer is on the network, so the status tells whether
  // the token is accepted: 200 if it is, 401 once its client is revoked.
  int agent_status_with(const std::string& token) {
    return static_cast<int>(
        serve({Method::get, "/v1/agent", std::string(kNetworkPeer), {{"Authorization", "Bearer " + token}}, {}})
            .result_int());
  }

  // Declared before the store, which holds a pointer to it: members are destroyed in reverse
  // order, so the clock outlives the fixture's handles to the store.
  ids::FixedClock clock_ = ids::FixedClock::at_unix_ms(kStart);
  std::shared_ptr<state::StateStore> store_;
  http::Handler handler_;
};

TEST_F(PairingRoutes, OpensASessionForTheLocalComputerOnly) {
  // A body is ignored.
  const http::Response answer =
      serve({Method::post, "/v1/admin/pairing/sessions", "127.0.0.1", {{"Content-Type", "text/plain"}}, "ignored"});
  ASSERT_EQ(answer.result_int(), 200u) << answer.body();
  EXPECT_EQ(answer[boost::beast::http::field::content_type], "application/json");
  const auto object = boost::json::parse(answer.body()).as_object();
  EXPECT_EQ(keys_of(object),
            (std::vector<std::string>{"agentId", "displayName", "sessionId", "secret", "expiresAtUnixMs", "port"}));
  EXPECT_EQ(text_of(object, "agentId"), store_->agent_id());
  EXPECT_EQ(text_of(object, "displayName"), "Vulo Device Agent");
  EXPECT_TRUE(is_lower_hex(text_of(object, "sessionId"), 32)) << answer.body();
  EXPECT_TRUE(is_lower_hex(text_of(object, "secret"), 64)) << answer.body();
  // The lifetime is written out instead of taken from the constant, so changing the constant makes
  // this test fail.
  EXPECT_EQ(object.at("expiresAtUnixMs").as_int64(), kStart + 300'000);
  EXPECT_EQ(object.at("port").as_int64(), 40911);

  // The clock has not moved since the first opening, so the differing id and secret cannot come
  // from the time.
  const Session other = open_session();
  EXPECT_NE(other.id, text_of(object, "sessionId"));
  EXPECT_NE(other.secret, text_of(object, "secret"));

  const http::Response from_network =
      serve({Method::post, "/v1/admin/pairing/sessions", std::string(kNetworkPeer), {}, {}});
  EXPECT_EQ(from_network.result_int(), 403u);
}

TEST_F(PairingRoutes, RedeemingGivesANetworkDeviceATokenOfWhichOnlyTheHashIsKept) {
  const Session session = open_session();
  // Moving the clock between opening and redemption shows that the client's creation time is that
  // of the redemption, not of the session.
  clock_.set_unix_ms(kStart + 1234);
  // No Authorization header: the redemption is open to the network.
  const http::Response answer =
      redeem(session.id, R"({"secret":")" + session.secret + R"(","clientName":"  Till 2  "})");
  ASSERT_EQ(answer.result_int(), 200u) << answer.body();
  EXPECT_EQ(answer[boost::beast::http::field::content_type], "application/json");
  const auto object = boost::json::parse(answer.body()).as_object();
  EXPECT_EQ(keys_of(object), (std::vector<std::string>{"agentId", "displayName", "clientId", "token"}));
  EXPECT_EQ(text_of(object, "agentId"), store_->agent_id());
  EXPECT_EQ(text_of(object, "displayName"), "Vulo Device Agent");
  const std::string client_id = text_of(object, "clientId");
  const std::string token = text_of(object, "token");
  EXPECT_TRUE(is_lower_hex(client_id, 32)) << client_id;
  // 32 digits of client id, a dot and 64 random digits make 97. This is an ASSERT because the
  // substr calls below need at least 33 characters.
  ASSERT_EQ(token.size(), 97u) << token;
  EXPECT_EQ(token.substr(0, 33), client_id + ".");
  EXPECT_TRUE(is_lower_hex(token.substr(33), 64)) << token;

  const auto clients = store_->paired_clients();
  ASSERT_EQ(clients.size(), 1u);
  // Compares the whole record: trimmed name, hash of the full token, time of redemption and no
  // revocation time.
  EXPECT_EQ(clients[0],
            (state::PairedClient{client_id, "Till 2", ids::token_hash(token), kStart + 1234, std::nullopt}));

  // The token works from the network at once and is never shown again.
  EXPECT_EQ(agent_status_with(token), 200);
  const http::Response listing = serve({Method::get, "/v1/admin/paired-clients", "127.0.0.1", {}, {}});
  // Only the part after the dot is searched for, because the client id before it is rightly in the
  // listing.
  EXPECT_EQ(listing.body().find(token.substr(33)), std::string::npos) << listing.body();
}

TEST_F(PairingRoutes, NamesAreTrimmedOrTakeTheDefault) {
  struct Case {
    std::string after_secret;  // the body after the secret's value
    std::string name;
  };
  const Case cases[] = {
      {"}", "Vulo mobile"},
      {R"(,"clientName":""})", "Vulo mobile"},
      {R"(,"clientName":"   "})", "Vulo mobile"},
      {R"(,"clientName":"\t\u00a0Till\u2003\n"})", "Till"},
      {R"(,"clientName":"Kitchen  tablet"})", "Kitchen  tablet"},
      {R"(,"unknown":[1,{"x":null}],"clientName":"Front"})", "Front"},
  };
  for (const Case& c : cases) {
    const auto [client_id, token] = pair(c.after_secret);
    const auto clients = store_->paired_clients();
    // Clients pile up in the store from case to case, so each one is looked up by its id and not
    // by position.
    const auto found = std::find_if(clients.begin(), clients.end(), [&](const auto& x) { return x.id == client_id; });
    ASSERT_NE(found, clients.end()) << c.after_secret;
    EXPECT_EQ(found->name, c.name) << c.after_secret;
  }

  // The array form, in field order.
  const Session session = open_session();
  const http::Response answer = redeem(session.id, R"([")" + session.secret + R"(", " Till 3 "])");
  ASSERT_EQ(answer.result_int(), 200u) << answer.body();
  const std::string client_id = text_of(boost::json::parse(answer.body()).as_object(), "clientId");
  for (const auto& client : store_->paired_clients()) {
    if (client.id == client_id) {
      EXPECT_EQ(client.name, "Till 3");
    }
  }
}

TEST_F(PairingRoutes, RedemptionChecksInOrderAndEveryAttemptUsesTheSessionUp) {
  // One row is one attempt on a freshly opened session, followed by a correct redemption that
  // reveals whether the attempt used the session up.
  struct Case {
    std::string name;
    std::string content_type;  // empty: no header
    std::string body;          // "SECRET" stands for the session's secret
    bool other_session;        // redeems an id that was never opened
    std::int64_t later_ms;     // how long after the opening it is redeemed
    int status;
    std::string answer;  // the whole answer, or its start for the framework's refusals
    bool still_open;     // a correct redemption afterwards succeeds
  };
  const std::string kRight = R"({"secret":"SECRET"})";
  const Case cases[] = {
      // The framework refuses before the handler runs; the session stays.
      {"text body", "text/plain", kRight, false, 0, 415, "Expected request with `Content-Type: application/json`",
       true},
      {"no content type", "", kRight, false, 0, 415, "Expected request with `Content-Type: application/json`", true},
      {"not JSON", "application/json", "{", false, 0, 400, "Failed to parse the request body as JSON: ", true},
      {"empty body", "application/json", "", false, 0, 400, "Failed to parse the request body as JSON: ", true},
      {"no secret", "application/json", R"({"clientName":"Till"})", false, 0, 422,
       "Failed to deserialize the JSON body into the target type: missing field `secret`", true},
      {"null name", "application/json", R"({"secret":"SECRET","clientName":null})", false, 0, 422,
       "Failed to deserialize the JSON body into the target type: invalid type: null", true},
      {"secret not a string", "application/json", R"({"secret":5})", false, 0, 422,
       "Failed to deserialize the JSON body into the target type: invalid type: integer `5`", true},
      {"secret twice", "application/json", R"({"secret":"SECRET","secret":"SECRET"})", false, 0, 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `secret`", true},
      {"json with a suffix", "application/vnd.vulo+json", kRight, false, 0, 200, R"({"agentId":")", false},
      // An id that was never opened leaves ours alone.
      {"unknown session", "application/json", kRight, true, 0, 401, kInvalidSession, true},
      // Every refusal of the handler uses the session up.
      {"wrong secret", "application/json", R"({"secret":"SECRET0"})", false, 0, 401, kInvalidSession, false},
      {"a secret's prefix", "application/json", R"({"secret":"SECRET_PREFIX"})", false, 0, 401, kInvalidSession, false},
      {"a blank after the secret", "application/json", R"({"secret":"SECRET "})", false, 0, 401, kInvalidSession,
       false},
      {"the secret in capitals", "application/json", R"({"secret":"SECRET_UPPER"})", false, 0, 401, kInvalidSession,
       false},
      {"expired", "application/json", kRight, false, 300'001, 401, kInvalidSession, false},
      {"at the expiry itself", "application/json", kRight, false, 300'000, 200, R"({"agentId":")", false},
      {"right", "application/json", kRight, false, 0, 200, R"({"agentId":")", false},
  };
  for (const Case& c : cases) {
    clock_.set_unix_ms(kStart);
    const Session session = open_session();
    std::string secret = session.secret;
    std::string body = c.body;
    // Replaces the first occurrence only and does nothing when the marker is absent, so every
    // marker can be tried on every body.
    auto fill = [&](std::string_view marker, const std::string& value) {
      if (auto at = body.find(marker); at != std::string::npos) body.replace(at, marker.size(), value);
    };
    std::string upper = secret;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char ch) { return static_cast<char>(std::toupper(static_cast<unsigned char>(ch))); });
    // The longer markers are filled before the plain one. The other way round, SECRET_PREFIX would
    // become the full secret followed by "_PREFIX", and the case would no longer test a secret cut
    // to 63 of its 64 digits.
    fill("SECRET_PREFIX", secret.substr(0, 63));
    fill("SECRET_UPPER", upper);
    // Changes just the last digit, and always to a different one: a final 0 becomes 1, anything
    // else becomes 0.
    fill("SECRET0", secret.substr(0, 63) + (secret.back() == '0' ? "1" : "0"));
    while (body.find("SECRET") != std::string::npos) fill("SECRET", secret);

    // Moved only after the opening, so later_ms is the session's age: 300000 is still accepted,
    // 300001 is refused.
    clock_.set_unix_ms(kStart + c.later_ms);
    // A new id that was never stored reaches the handler like a real one but finds no session to
    // take.
    const http::Response answer = redeem(c.other_session ? ids::new_id() : session.id, body, c.content_type);
    EXPECT_EQ(answer.result_int(), static_cast<unsigned>(c.status)) << c.name << ": " << answer.body();
    EXPECT_TRUE(answer.body().starts_with(c.answer)) << c.name << ": " << answer.body();
    // Refusals by the handler are fixed texts and are compared whole. The other answers hold
    // random ids or parser details, so only their start was checked above.
    if (c.status == 401) {
      EXPECT_EQ(answer.body(), c.answer) << c.name;
    }
    if (c.status == 415 || c.status == 400 || c.status == 422) {
      EXPECT_EQ(answer[boost::beast::http::field::content_type], "text/plain; charset=utf-8") << c.name;
    }

    // Back to the opening time, so that a 401 to the second attempt means the session is gone and
    // not that it has expired.
    clock_.set_unix_ms(kStart);
    const http::Response again = redeem(session.id, redeem_body(session.secret));
    EXPECT_EQ(again.result_int(), c.still_open ? 200u : 401u) << c.name << ": " << again.body();
  }
}

TEST_F(PairingRoutes, SessionsAreIndependent) {
  const Session first = open_session();
  const Session second = open_session();
  // The first session's secret does not open the second one, and the failed attempt uses up only
  // the session named in the path, so the first can still be redeemed.
  EXPECT_EQ(redeem(second.id, redeem_body(first.secret)).result_int(), 401u);
  EXPECT_EQ(redeem(first.id, redeem_body(first.secret)).result_int(), 200u);
}

TEST_F(PairingRoutes, OfRedemptionsAtOnceExactlyOneWins) {
  // Repeated because the outcome depends on thread timing; a single round could pass merely
  // because the attempts happened to run one after another.
  for (int round = 0; round < 20; ++round) {
    const Session session = open_session();
    std::vector<std::future<unsigned>> attempts;
    for (int i = 0; i < 4; ++i) {
      // The lambda refers to this round's session. That holds because every future is waited for
      // with get() before the round ends.
      attempts.push_back(
          std::async(std::launch::async, [&] { return redeem(session.id, redeem_body(session.secret)).result_int(); }));
    }
    int won = 0;
    for (auto& attempt : attempts) {
      const unsigned status = attempt.get();
      EXPECT_TRUE(status == 200u || status == 401u) << status;
      won += status == 200u;
    }
    EXPECT_EQ(won, 1) << "round " << round;
  }
  // One client for each of the 20 rounds: the losing attempts stored nothing.
  EXPECT_EQ(store_->paired_clients().size(), 20u);
}

TEST_F(PairingRoutes, ListsEveryClientInIdOrderRevokedOnesIncluded) {
  const RequestShape list{Method::get, "/v1/admin/paired-clients", "127.0.0.1", {}, {}};
  http::Response answer = serve(list);
  EXPECT_EQ(answer.result_int(), 200u);
  EXPECT_EQ(answer[boost::beast::http::field::content_type], "application/json");
  EXPECT_EQ(answer.body(), "[]");

  // Holds the ids in the order of pairing. They are random, so the listing's order can differ, and
  // the expected text is built from a sorted copy.
  std::vector<std::string> ids;
  for (const char* name : {"Till 1", "Till 2", "Till 3"}) {
    ids.push_back(pair(R"(,"clientName":")" + std::string(name) + "\"}").first);
  }
  // Gives the revocation a time of its own, 1767225605000, distinct from the creation time the
  // three clients share.
  clock_.set_unix_ms(kStart + 5000);
  ASSERT_EQ(serve({Method::post, "/v1/admin/paired-clients/" + ids[1], "127.0.0.1", {}, {}}).result_int(), 204u);

  std::string expected = "[";
  std::vector<state::PairedClient> clients = store_->paired_clients();
  std::vector<std::string> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    // Checks the store's own order first, so that clients[i] below supplies the token hash of the
    // right client.
    ASSERT_EQ(clients[i].id, sorted[i]);
    const std::string name = sorted[i] == ids[0] ? "Till 1" : sorted[i] == ids[1] ? "Till 2" : "Till 3";
    if (i > 0) expected += ",";
    // Built as text and not parsed, so the test fixes the key order, the absence of blanks and the
    // null of a client that is not revoked.
    expected += R"({"id":")" + sorted[i] + R"(","name":")" + name + R"(","tokenHash":")" + clients[i].token_hash +
                R"(","createdAtUnixMs":1767225600000,"revokedAtUnixMs":)" +
                (sorted[i] == ids[1] ? std::string("1767225605000") : std::string("null")) + "}";
  }
  expected += "]";
  answer = serve(list);
  EXPECT_EQ(answer.body(), expected);
}

TEST_F(PairingRoutes, ARevocationIsFinalAndHoldsFromTheNextRequest) {
  const http::Response unknown = serve({Method::post, "/v1/admin/paired-clients/nobody", "127.0.0.1", {}, {}});
  EXPECT_EQ(unknown.result_int(), 404u);
  EXPECT_EQ(unknown.body(), R"({"code":"unknownClient","message":"Unknown paired client"})");

  const auto [client_id, token] = pair();
  // A second client shows that a revocation touches only the id it names.
  const auto [other_id, other_token] = pair();
  EXPECT_EQ(agent_status_with(token), 200);
  // The right id does not help from the network: revoking is refused there even for an existing
  // client.
  EXPECT_EQ(
      serve({Method::post, "/v1/admin/paired-clients/" + client_id, std::string(kNetworkPeer), {}, {}}).result_int(),
      403u);

  clock_.set_unix_ms(kStart + 1000);
  // A body is ignored.
  const http::Response revoked =
      serve({Method::post, "/v1/admin/paired-clients/" + client_id, "127.0.0.1", {}, "ignored"});
  EXPECT_EQ(revoked.result_int(), 204u);
  EXPECT_EQ(revoked.body(), "");
  // The same router refuses the token on the very next request, so no restart or waiting time is
  // involved.
  EXPECT_EQ(agent_status_with(token), 401);
  EXPECT_EQ(agent_status_with(other_token), 200);

  // Revoking again moves the time on; the client stays listed.
  clock_.set_unix_ms(kStart + 2000);
  EXPECT_EQ(serve({Method::post, "/v1/admin/paired-clients/" + client_id, "127.0.0.1", {}, {}}).result_int(), 204u);
  for (const auto& client : store_->paired_clients()) {
    if (client.id == client_id) {
      // The time is that of the second call, kStart + 2000, not the first one's kStart + 1000.
      EXPECT_EQ(client.revoked_at_unix_ms, std::optional<state::UnixMs128>(kStart + 2000));
    } else {
      EXPECT_EQ(client.id, other_id);
      EXPECT_TRUE(client.is_active());
    }
  }
  // The repeated call did not switch the client back on: its token is still refused.
  EXPECT_EQ(agent_status_with(token), 401);
}

}  // namespace
}  // namespace vulo::api
