/*
 * Tests the API's access rules and the assembled handler, from a single peer address up to full
 * answers with status, body and headers. AccessRules asks check_paired_token for a verdict on
 * requests that vary in method, path, peer, Host and token. RouterTest drives the handler from
 * build_router, which shows how authentication, routing and CORS combine. The CORS layer is also
 * tested alone around a small handler that sets headers of its own.
 */
#include "api/routes.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

#include <boost/beast/http/field.hpp>

#include "api/auth.h"
#include "api/test_support.h"
#include "base/process.h"
#include "ids/ids.h"

namespace vulo::api {
namespace {

using http::Method;
using testing::RequestShape;

// Compares the exact header texts, so a change to the allowed methods or headers in with_cors has
// to be made here too. An absent field reads as an empty string and fails.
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
      {"127.0.0.1", true}, {"127.5.6.7", true},         {"127.255.255.255", true}, {"::1", true},
      {"", false},         {"::ffff:127.0.0.1", false}, {"192.168.1.20", false},   {"128.0.0.1", false},
      {"::", false},       {"0.0.0.0", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_loopback_peer(testing::peer(c.address)), c.loopback) << c.address;
}

// Holds a state with one paired client and the plain token that belongs to it. Each test gets a
// fresh fixture, so tests may change state_ freely.
class AccessRules : public ::testing::Test {
 protected:
  AccessRules() {
    // The Fakes temporary is gone after this line; state_ has to own what the later calls use.
    state_ = testing::Fakes().state();
    token_ = "client-1." + ids::new_token();
    state::PairedClient client;
    client.id = "client-1";
    client.name = "Till 2";
    // Only the hash goes into the record. A request proves itself with the plain token_, whose
    // prefix "client-1" matches the id set above.
    client.token_hash = ids::token_hash(token_);
    state_.state->add_paired_client(client);
  }

  // The refusal's status, or 0 when the request passes.
  int check(RequestShape shape) {
    http::Request request = testing::make_request(shape);
    // No own host names are passed, so the check knows the computer only by IP literals and
    // localhost.
    auto refusal = check_paired_token(state_, request);
    return refusal ? refusal->status : 0;
  }

  AppState state_;
  std::string token_;
};

// Method, path and peer are weighed before the token: OPTIONS passes for any of the paths and
// peers listed, and a valid token does not lift the 403 on an administration path from the
// network. Redeeming a pairing session is the exception under /v1/admin/, since a client that is
// not yet paired has no token to send. Paths outside /v1/ pass here and are left to the router.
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
    // With no authorization in the row the header is left out altogether, which differs from
    // sending it empty.
    if (!c.authorization.empty()) shape.headers.emplace_back("Authorization", c.authorization);
    EXPECT_EQ(check(shape), c.status) << c.target << " from " << c.peer << " with " << c.authorization;
  }
}

// A page on a name its owner points at 127.0.0.1 reaches the agent from
// loopback, as the same origin: its Host is the one thing that tells it.
TEST_F(AccessRules, LoopbackOnlyRoutesAnswerOnlyTheHostsOfThisComputer) {
  // One name ends in a dot and the other is in capitals, so the rows below show that case and a
  // final dot are ignored on both sides of the comparison.
  const std::vector<std::string> own_names = {"vulo-device-agent-0123456789ab.local.", "COUNTER-PC"};
  struct Case {
    std::optional<std::string> host;  // nothing: no Host header
    bool admitted;
  };
  // A port, a final dot and letter case are set aside, then the whole host must match.
  // "Vulo-Device-Agent-0123456789AB.local.:40804" loses its port and dot, is compared without case
  // and equals the first own name. Matching only the start would admit "127.0.0.1.evil.example",
  // and matching only the end would admit "sub.localhost". IP literals must be well formed: the
  // short "127.1", the leading zero in "0127.0.0.1", an unclosed bracket and a zone suffix are
  // refused. An empty or absent host is refused too.
  const Case cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.1:40804", true},
      {"192.168.1.5:40804", true},  // this computer's address on the shop's network
      {"[::1]", true},
      {"[::1]:40804", true},
      {"[fe80::1]:40804", true},
      {"localhost", true},
      {"localhost:40804", true},
      {"LocalHost.:40804", true},
      {"vulo-device-agent-0123456789ab.local", true},
      {"Vulo-Device-Agent-0123456789AB.local.:40804", true},
      {"counter-pc:40804", true},
      {"counter-pc.", true},
      {"evil.example", false},
      {"evil.example:40804", false},
      {"localhost.evil.example", false},
      {"127.0.0.1.evil.example", false},
      {"counter-pc.evil.example", false},
      {"vulo-device-agent-0123456789ab.local.evil.example", false},
      {"sub.localhost", false},
      {"127.1", false},
      {"0127.0.0.1", false},
      {"[::1", false},
      {"[fe80::1%25eth0]", false},
      {"", false},
      {":40804", false},
      {std::nullopt, false},
  };
  // Refusals in this table must equal this whole error, not just its status, because a 403 could
  // also be the localOnly answer.
  const ApiError untrusted = ApiError::of(ErrorCode::UntrustedOrigin, "Open Vulo to manage remote printing");
  for (const Case& c : cases) {
    for (const auto& [method, target] :
         {std::pair{Method::get, "/v1/admin/paired-clients"}, std::pair{Method::get, "/v1/admin/remote"},
          std::pair{Method::post, "/v1/admin/pairing/sessions"}}) {
      // The header is built by hand so that a row can leave Host out completely.
      http::Request::Header header;
      header.method(method);
      header.target(target);
      // Beast writes HTTP/1.1 as 11.
      header.version(11);
      if (c.host) header.set(boost::beast::http::field::host, *c.host);
      // The peer is fixed to loopback, so the Host is the only thing that can cause a refusal.
      const http::Request request(std::move(header), testing::peer("127.0.0.1"));
      const auto refusal = check_paired_token(state_, request, own_names);
      EXPECT_EQ(!refusal, c.admitted) << c.host.value_or("no Host") << " " << target;
      // The guard keeps a wrongly admitted request from dereferencing an empty optional; the line
      // above has already reported it.
      if (refusal) {
        EXPECT_EQ(*refusal, untrusted) << c.host.value_or("no Host");
      }
    }
  }
  // The computer's names count only when given.
  EXPECT_EQ(check({Method::get, "/v1/admin/paired-clients", "127.0.0.1", {{"Host", "counter-pc"}}, {}}), 403);
  // A target in absolute form names its host too, and both must be this
  // computer's.
  for (const char* target :
       {"http://evil.example/v1/admin/paired-clients", "http://localhost.evil.example:1/v1/admin/remote"}) {
    // Host is a good one here, so the 403 can come only from the host inside the target.
    EXPECT_EQ(check({Method::get, target, "127.0.0.1", {{"Host", "localhost"}}, {}}), 403) << target;
  }
  EXPECT_EQ(
      check({Method::get, "http://127.0.0.1:40804/v1/admin/paired-clients", "127.0.0.1", {{"Host", "localhost"}}, {}}),
      0);
  // Routes open to the network, token routes and preflights do not look at
  // the host: a token or a pairing secret is what they trust.
  for (const RequestShape& shape :
       {RequestShape{
            Method::post, "/v1/admin/pairing/sessions/abc/redeem", "127.0.0.1", {{"Host", "evil.example"}}, {}},
        RequestShape{Method::get, "/v1/agent", "127.0.0.1", {{"Host", "evil.example"}}, {}},
        RequestShape{Method::get,
                     "/v1/agent",
                     "192.168.1.20",
                     {{"Host", "evil.example"}, {"Authorization", "Bearer " + token_}},
                     {}},
        RequestShape{Method::options, "/v1/admin/paired-clients", "127.0.0.1", {{"Host", "evil.example"}}, {}}}) {
    // A 403 here would mean that the host rule had spread beyond the loopback-only routes. The
    // third shape comes from the network, so it passes on its token alone.
    EXPECT_EQ(check(shape), 0) << shape.target;
  }
}

// Exactly one space belongs to the scheme; further spaces or tabs around the token are dropped.
// "Bearer    " therefore leaves an empty token and gives 401. A different scheme, lower-case
// "bearer", or even one extra byte after the token is refused in the same way.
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
    // Sent from a network address because loopback would pass with whatever header the row holds.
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
  // The revocation goes through the same store that the check reads, with nothing rebuilt in
  // between. If it failed, the 401 below would have no meaning, so the test stops here.
  ASSERT_TRUE(state_.state->revoke_client("client-1"));
  EXPECT_EQ(check(shape), 401);
}

// Exercises the complete handler, so answers come from whichever layer or route settles the
// request. The handler is built with default options and therefore with no own host names.
class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    auto store = state::StateStore::in_memory();
    agent_id_ = store->agent_id();
    // The fakes' own store is swapped for this one, so the id read above is the one that /v1/agent
    // must report.
    handler_ = build_router(fakes_.state().with_state_store(store));
  }

  http::Response serve(RequestShape shape) { return testing::serve(handler_, shape); }

  testing::Fakes fakes_;
  std::string agent_id_;
  http::Handler handler_;
};

// The expected JSON is compared character by character. The process id can be predicted because
// the handler runs inside the test process. /v1/agent is asked from loopback, where it needs no
// token.
TEST_F(RouterTest, InformationalRoutes) {
  http::Response health = serve({Method::get, "/health", "192.168.1.20", {}, {}});
  EXPECT_EQ(health.result_int(), 200u);
  EXPECT_EQ(health[boost::beast::http::field::content_type], "application/json");
  EXPECT_EQ(health.body(), R"({"status":"ok","version":"0.1.19","pid":)" + std::to_string(current_process_id()) + "}");
  expect_cors(health);

  http::Response agent = serve({Method::get, "/v1/agent", "127.0.0.1", {}, {}});
  EXPECT_EQ(agent.result_int(), 200u);
  EXPECT_EQ(agent.body(),
            R"({"agentId":")" + agent_id_ +
                R"(","displayName":"Vulo Device Agent","version":"0.1.19","capabilities":["typstBundle"]})");
}

// The rows cover answers made at different depths: refusals by authentication, 404 and 405 by the
// router, a 400 for a parameter that decodes to the lone byte FF, and the preflight. The two 403
// rows differ by cause: a network peer gets localOnly, while a loopback peer with a foreign Host
// gets untrustedOrigin.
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
      {{Method::get, "/v1/admin/paired-clients", "127.0.0.1", {{"Host", "evil.example"}}, {}},
       403,
       R"({"code":"untrustedOrigin","message":"Open Vulo to manage remote printing"})"},
      // A framework rejection: a path parameter that is not text.
      {{Method::post, "/v1/print-jobs/by-media/%FF", "127.0.0.1", {}, {}},
       400,
       "Invalid URL: Invalid UTF-8 in `media`"},
  };
  for (const Case& c : cases) {
    http::Response response = serve(c.shape);
    EXPECT_EQ(response.result_int(), c.status) << c.shape.target;
    EXPECT_EQ(response.body(), c.body) << c.shape.target;
    // Checked for refusals and errors as well, since without these headers a browser would hide
    // the answer from the calling page.
    expect_cors(response);
  }
}

// The inner handler sets one header with another value and inserts a second, so the layer must
// overwrite rather than append.
TEST(CorsLayer, ReplacesAHandlersOwnValues) {
  http::Handler inner = [](http::Request&) -> boost::asio::awaitable<http::Response> {
    http::Response response = http::empty_response(http::Status::ok);
    response.set("access-control-allow-origin", "https://example.com");
    response.insert("access-control-allow-methods", "PUT");
    co_return response;
  };
  http::Response response = testing::serve(add_cors_headers(inner), RequestShape{});
  expect_cors(response);
  // expect_cors reads one value per name and could miss a leftover duplicate; exactly one field
  // may remain.
  EXPECT_EQ(std::distance(response.equal_range("access-control-allow-methods").first,
                          response.equal_range("access-control-allow-methods").second),
            1);
}

}  // namespace
}  // namespace vulo::api
