/*
 * Checks who may call the agent's HTTP API and what the assembled handler answers. One fixture
 * calls check_paired_token directly, with a fake state holding one paired client, so a verdict is
 * seen without running a handler. The other sends requests through the handler from build_router,
 * where authentication, routing and the CORS headers act together. Most tests are tables whose
 * rows give a request and its expected result, with the row's values streamed into the failure
 * message.
 */
#include "api/router.h"

#include <gtest/gtest.h>

#include "api/auth.h"
#include "api/test_support.h"
#include "base/process.h"
#include "ids/ids.h"

namespace vulo::api {
namespace {

using http::Method;
using testing::RequestShape;

// Beast yields an empty string for an absent field, so a missing header fails here just as a wrong
// value does.
void expect_cors(const http::Response& response) {
  EXPECT_EQ(response["access-control-allow-origin"], "*");
  EXPECT_EQ(response["access-control-allow-methods"], "GET, POST, OPTIONS");
  EXPECT_EQ(response["access-control-allow-headers"], "Authorization, Content-Type");
  EXPECT_EQ(response["access-control-allow-private-network"], "true");
}

TEST(LoopbackPeer, OnlyTheLoopbackNetworksCount) {
  struct Case {
    std::string_view address;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1", true}, {"127.5.6.7", true},        {"127.255.255.255", true}, {"::1", true},
      {"", false},         {"::ffff:127.0.0.1", false}, {"192.168.1.20", false},  {"128.0.0.1", false},
      {"::", false},       {"0.0.0.0", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_loopback_peer(testing::peer(c.address)), c.loopback) << c.address;
}

// googletest builds a new fixture object for each test, so pairing or revoking a client in one
// test does not carry over through state_.
class AccessRules : public ::testing::Test {
 protected:
  AccessRules() {
    // The Fakes object is a temporary that ends with this statement, so state_ must itself keep
    // alive whatever it goes on using.
    state_ = testing::Fakes().state();
    // The token is the client's id, a dot and a fresh secret. The part before the dot has to equal
    // client.id below, and the client record gets only the hash, so the plain token is kept in
    // token_ for the requests.
    token_ = "client-1." + ids::new_token();
    state::PairedClient client;
    client.id = "client-1";
    client.name = "Till 2";
    client.token_hash = ids::token_hash(token_);
    state_.state->add_paired_client(client);
  }

  // The refusal's status, or 0 when the request passes.
  int check(RequestShape shape) {
    // Only the access check runs, not the router, so 0 does not mean that the route exists: GET
    // /unknown gives 0 too.
    http::Request request = testing::make_request(shape);
    auto refusal = check_paired_token(state_, request);
    return refusal ? refusal->status : 0;
  }

  AppState state_;
  std::string token_;
};

// The rows also fix the order of the rules. An administration path from the network gives 403 with
// or without a token, so locality is settled before the token is considered. The bare /v1/admin is
// no such path: it gives 401 without a token and passes with one. An empty peer address is treated
// like a remote one, and a query string does not change how the redeem path is judged.
TEST_F(AccessRules, DecidesByMethodPathAndPeer) {
  const std::string bearer = "Bearer " + token_;
  struct Case {
    Method method;
    std::string target;
    std::string peer;
    std::string authorization;  // empty: no header
    int status;
  };
  const Case cases[] = {
      // Open paths.
      {Method::get, "/health", "192.168.1.20", "", 0},
      {Method::get, "/unknown", "192.168.1.20", "", 0},
      {Method::get, "", "192.168.1.20", "", 0},
      // Preflights pass everywhere.
      {Method::options, "/v1/print-jobs", "192.168.1.20", "", 0},
      {Method::options, "/v1/admin/paired-clients", "192.168.1.20", "", 0},
      {Method::options, "/v1/admin/paired-clients", "", "", 0},
      // Loopback needs no token.
      {Method::get, "/v1/agent", "127.0.0.1", "", 0},
      {Method::get, "/v1/agent", "127.5.6.7", "", 0},
      {Method::get, "/v1/agent", "::1", "", 0},
      {Method::get, "/v1/admin/paired-clients", "127.0.0.1", "", 0},
      // Everyone else needs one, and administration is local-only.
      {Method::get, "/v1/agent", "192.168.1.20", "", 401},
      {Method::get, "/v1/agent", "::ffff:127.0.0.1", "", 401},
      {Method::get, "/v1/agent", "", "", 401},
      {Method::get, "/v1/agent", "192.168.1.20", bearer, 0},
      {Method::get, "/v1/unknown", "192.168.1.20", "", 401},
      {Method::get, "/v1/admin/paired-clients", "192.168.1.20", bearer, 403},
      {Method::get, "/v1/admin/paired-clients", "", "", 403},
      {Method::post, "/v1/admin/pairing/sessions", "192.168.1.20", "", 403},
      {Method::post, "/v1/admin/pairing/sessions/abc/redeem", "192.168.1.20", "", 0},
      {Method::post, "/v1/admin/anything/redeem", "192.168.1.20", "", 0},
      {Method::post, "/v1/admin/pairing/sessions/abc/redeem?x=1", "192.168.1.20", "", 0},
      {Method::get, "/v1/admin", "192.168.1.20", "", 401},
      {Method::get, "/v1/admin", "192.168.1.20", bearer, 0},
      // The path is compared as sent, without decoding.
      {Method::get, "/v1/%61dmin/paired-clients", "192.168.1.20", bearer, 0},
      {Method::get, "/V1/agent", "192.168.1.20", "", 0},
  };
  for (const Case& c : cases) {
    RequestShape shape{c.method, c.target, c.peer, {}, {}};
    // An empty value here means that the header is absent, not that it is sent empty.
    if (!c.authorization.empty()) shape.headers.emplace_back("Authorization", c.authorization);
    EXPECT_EQ(check(shape), c.status) << c.target << " from " << c.peer << " with " << c.authorization;
  }
}

// The scheme must be exactly "Bearer" in this case followed by a space, while spaces and tabs
// around the token are ignored. So "Bearer \t" + token + "\t" passes, but "Bearer" + token lacks
// the space and gives 401. The client id without its secret part is refused as well.
TEST_F(AccessRules, ReadsTheBearerTokenStrictly) {
  struct Case {
    std::string authorization;
    int status;
  };
  const Case cases[] = {
      {"Bearer " + token_, 0},
      {"Bearer  " + token_ + " ", 0},
      {"Bearer \t" + token_ + "\t", 0},
      {"bearer " + token_, 401},
      {"Basic " + token_, 401},
      {"Bearer" + token_, 401},
      {"Bearer    ", 401},
      {"Bearer ", 401},
      {"Bearer " + token_ + "x", 401},
      {"Bearer " + token_ + "\x7f", 401},
      {"Bearer " + token_ + "\xc3\xa9", 401},
      {"Bearer client-1", 401},
  };
  for (const Case& c : cases) {
    // The peer has to be a network address: from loopback this route passes without a token, and
    // no row could give 401.
    EXPECT_EQ(check({Method::get, "/v1/agent", "192.168.1.20", {{"Authorization", c.authorization}}, {}}), c.status)
        << c.authorization;
  }
  // Only the first header is looked at.
  EXPECT_EQ(check({Method::get,
                   "/v1/agent",
                   "192.168.1.20",
                   {{"Authorization", "Basic x"}, {"Authorization", "Bearer " + token_}},
                   {}}),
            401);
}

TEST_F(AccessRules, ARevocationHoldsFromTheNextRequest) {
  const RequestShape shape{Method::get, "/v1/agent", "192.168.1.20", {{"Authorization", "Bearer " + token_}}, {}};
  EXPECT_EQ(check(shape), 0);
  // ASSERT stops the test if nothing was revoked, since the second check would then prove nothing.
  // The same request goes from 0 to 401, so an earlier success is not remembered.
  ASSERT_TRUE(state_.state->revoke_client("client-1"));
  EXPECT_EQ(check(shape), 401);
}

// Runs requests through the whole handler. The store is created here so that the test knows the
// agent id expected in the answers. Members are destroyed in reverse order, so handler_ goes
// before fakes_.
class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    auto store = state::StateStore::in_memory();
    agent_id_ = store->agent_id();
    handler_ = build_router(fakes_.state().with_state_store(store));
  }

  http::Response serve(RequestShape shape) { return testing::serve(handler_, shape); }

  testing::Fakes fakes_;
  std::string agent_id_;
  http::Handler handler_;
};

// Bodies are compared as whole strings, so key order and spacing count, and the version literals
// must change together with kAgentVersion. /health is asked from the network to show that it needs
// no token.
TEST_F(RouterTest, InformationalRoutes) {
  http::Response health = serve({Method::get, "/health", "192.168.1.20", {}, {}});
  EXPECT_EQ(health.result_int(), 200u);
  EXPECT_EQ(health[boost::beast::http::field::content_type], "application/json");
  EXPECT_EQ(health.body(),
            R"({"status":"ok","version":"0.1.19","pid":)" + std::to_string(current_process_id()) + "}");
  expect_cors(health);

  http::Response agent = serve({Method::get, "/v1/agent", "127.0.0.1", {}, {}});
  EXPECT_EQ(agent.result_int(), 200u);
  EXPECT_EQ(agent.body(), R"({"agentId":")" + agent_id_ +
                              R"(","displayName":"Vulo Device Agent","version":"0.1.19","capabilities":["typstBundle"]})");
}

// The same unknown path gives 404 from loopback but 401 from the network, because authentication
// answers before the router looks for a route. A known path with a method it lacks gives 405.
TEST_F(RouterTest, EveryAnswerCarriesTheCorsHeaders) {
  struct Case {
    RequestShape shape;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {{Method::options, "/v1/agent", "192.168.1.20", {}, {}}, 204, ""},
      {{Method::options, "/health", "", {}, {}}, 204, ""},
      {{Method::get, "/v1/agent", "192.168.1.20", {}, {}},
       401,
       R"({"code":"unauthorized","message":"A paired device-agent token is required"})"},
      {{Method::get, "/v1/admin/paired-clients", "192.168.1.20", {}, {}},
       403,
       R"({"code":"localOnly","message":"This Device Agent administration endpoint is local-only"})"},
      {{Method::get, "/v1/unknown", "127.0.0.1", {}, {}}, 404, ""},
      {{Method::get, "/v1/unknown", "192.168.1.20", {}, {}},
       401,
       R"({"code":"unauthorized","message":"A paired device-agent token is required"})"},
      {{Method::get, "/elsewhere", "192.168.1.20", {}, {}}, 404, ""},
      {{Method::post, "/health", "127.0.0.1", {}, {}}, 405, ""},
      // A framework rejection: a path parameter that is not text.
      {{Method::post, "/v1/print-jobs/by-media/%FF", "127.0.0.1", {}, {}}, 400, "Invalid URL: Invalid UTF-8 in `media`"},
  };
  for (const Case& c : cases) {
    http::Response response = serve(c.shape);
    EXPECT_EQ(response.result_int(), c.status) << c.shape.target;
    EXPECT_EQ(response.body(), c.body) << c.shape.target;
    expect_cors(response);
  }
}

TEST(CorsLayer, ReplacesAHandlersOwnValues) {
  http::Handler inner = [](http::Request&) -> boost::asio::awaitable<http::Response> {
    http::Response response = http::empty_response(http::Status::ok);
    response.set("access-control-allow-origin", "https://example.com");
    response.insert("access-control-allow-methods", "PUT");
    co_return response;
  };
  http::Response response = testing::serve(add_cors_headers(inner), RequestShape{});
  expect_cors(response);
  // Reading a field by name returns just one value, so the count is needed to show that the
  // inserted "PUT" was replaced and not left beside the new value.
  EXPECT_EQ(std::distance(response.equal_range("access-control-allow-methods").first,
                          response.equal_range("access-control-allow-methods").second),
            1);
}

}  // namespace
}  // namespace vulo::api
