#include "api/origin.h"

#include <gtest/gtest.h>

#include <string>

#include <boost/beast/http/field.hpp>

#include "api/routes.h"
#include "api/test_support.h"
#include "ids/ids.h"

namespace vulo::api {
namespace {

TEST(TrustedOrigin, IsTheWebApplicationOrAPageOfThisComputerOverHttp) {
  const std::string web = std::string(web_app_origin());
  struct Case {
    std::string origin;
    bool trusted;
  };
  const Case cases[] = {
      {web, true},
      {"http://localhost:5173", true},
      {"http://localhost", true},
      {"http://127.0.0.1:40804", true},
      {"http://[::1]:8080", true},
      {"http://localhost/some/path?x=1", true},
      // The host as the URL parser writes it.
      {"http://LOCALHOST:3000", true},
      {"HTTP://localhost", true},
      {"http://127.1", true},
      {"http://[0:0:0:0:0:0:0:1]", true},
      // The web application's origin compared byte for byte, and then as a
      // URL, whose scheme is https.
      {web + "/", false},
      {web + ":443", false},
      {"HTTPS" + web.substr(5), false},
      // https, other hosts and other schemes.
      {"https://localhost:5173", false},
      {"https://127.0.0.1", false},
      {"http://192.168.1.10", false},
      {"http://127.0.0.2", false},
      {"http://localhost.", false},
      {"http://localhost.evil.example", false},
      {"http://evil.example", false},
      {"ws://localhost", false},
      {"file:///home", false},
      {"null", false},
      {"", false},
      {"localhost", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_trusted_origin(c.origin), c.trusted) << c.origin;
}

TEST(CheckWebOrigin, PassesWithoutAHeaderAndJudgesOnlyTheFirst) {
  struct Case {
    std::vector<std::string> origins;  // the Origin headers, in order
    bool passes;
  };
  const Case cases[] = {
      {{}, true},
      {{"http://localhost:5173"}, true},
      {{std::string(web_app_origin())}, true},
      {{"https://evil.example"}, false},
      {{""}, false},
      // A value that does not read as text counts as empty.
      {{"http://localhost\x80"}, false},
      {{"https://evil.example", "http://localhost"}, false},
      {{"http://localhost", "https://evil.example"}, true},
  };
  for (const Case& c : cases) {
    boost::beast::http::fields headers;
    for (const std::string& origin : c.origins) headers.insert(boost::beast::http::field::origin, origin);
    const auto checked = check_web_origin(headers);
    EXPECT_EQ(checked.has_value(), c.passes) << ::testing::PrintToString(c.origins);
    if (!checked) {
      EXPECT_EQ(checked.error(), ApiError::of(ErrorCode::UntrustedOrigin, "Open Vulo to manage remote printing"));
      EXPECT_EQ(checked.error().status, 403);
    }
  }
}

// The administration routes that a browser on the counter computer reaches
// without a token: each must refuse a foreign web page before it does
// anything, and serve the web application, pages of this computer and
// clients without an Origin.
class LocalAdministration : public ::testing::Test {
 protected:
  LocalAdministration() {
    state_ = fakes_.state();
    fakes_.printers->set_queues(std::vector<std::string>{"Receipt"});
    handler_ = build_router(state_);
    state::PairedClient client;
    client.id = "till";
    client.name = "Till";
    client.token_hash = ids::token_hash("till." + ids::new_token());
    state_.state->add_paired_client(client);
  }

  http::Response serve(http::Method method, std::string target, const std::string& origin, std::string body = {}) {
    testing::RequestShape shape{method, std::move(target), "127.0.0.1", {}, std::move(body)};
    if (!origin.empty()) shape.headers.emplace_back("Origin", origin);
    if (!shape.body.empty()) shape.headers.emplace_back("Content-Type", "application/json");
    return testing::serve(handler_, shape);
  }

  // Whether nothing was done: no printer default set, the client still
  // active, no queue listing run.
  bool untouched() const {
    return state_.state->printer_defaults().empty() && state_.state->paired_clients().at(0).is_active() &&
           fakes_.printers->list_calls() == 0;
  }

  testing::Fakes fakes_;
  AppState state_;
  http::Handler handler_;
};

TEST_F(LocalAdministration, ForeignWebPagesCannotDriveTheLoopbackOnlyRoutes) {
  struct Route {
    http::Method method;
    std::string target;
    std::string body;
    unsigned status;  // when the Origin is admitted
  };
  const Route routes[] = {
      {http::Method::post, "/v1/admin/pairing/sessions", "", 200},
      {http::Method::get, "/v1/admin/paired-clients", "", 200},
      {http::Method::post, "/v1/admin/paired-clients/till", "", 204},
      {http::Method::post, "/v1/admin/printer-defaults", R"({"media":"a4","printerAlias":"Receipt"})", 204},
      {http::Method::get, "/v1/admin/printers", "", 200},
  };
  const std::string refusal = R"({"code":"untrustedOrigin","message":"Open Vulo to manage remote printing"})";
  for (const Route& route : routes) {
    for (const char* foreign : {"https://evil.example", "https://localhost:5173", "null"}) {
      const http::Response response = serve(route.method, route.target, foreign, route.body);
      EXPECT_EQ(response.result_int(), 403u) << route.target << " from " << foreign;
      EXPECT_EQ(response.body(), refusal) << route.target << " from " << foreign;
    }
  }
  EXPECT_TRUE(untouched());
  for (const Route& route : routes) {
    for (const std::string& admitted : {std::string(web_app_origin()), std::string("http://localhost:5173"),
                                        std::string("http://[::1]:8080"), std::string()}) {
      const http::Response response = serve(route.method, route.target, admitted, route.body);
      EXPECT_EQ(response.result_int(), route.status)
          << route.target << " from " << (admitted.empty() ? "no Origin" : admitted) << ": " << response.body();
    }
  }
  EXPECT_FALSE(state_.state->paired_clients().at(0).is_active());
  EXPECT_EQ(state_.state->printer_defaults().at("a4"), "Receipt");
}

TEST_F(LocalAdministration, TheOriginIsJudgedOnlyAfterTheBodyWasRead) {
  // Like the remote administration routes: a body the framework refuses is
  // refused before the Origin is looked at; either way nothing changes.
  EXPECT_EQ(
      serve(http::Method::post, "/v1/admin/printer-defaults", "https://evil.example", R"({"media":"a4"})").result_int(),
      422u);
  EXPECT_TRUE(untouched());
}

TEST_F(LocalAdministration, RoutesOpenToTheNetworkOrToTokensDoNotLookAtTheOrigin) {
  const http::Response session = serve(http::Method::post, "/v1/admin/pairing/sessions", "");
  ASSERT_EQ(session.result_int(), 200u);
  const std::string body = session.body();
  const auto field = [&body](std::string_view key) {
    const std::size_t at = body.find("\"" + std::string(key) + "\":\"") + key.size() + 4;
    return body.substr(at, body.find('"', at) - at);
  };
  // The other device redeems from its own page: it has the secret.
  const http::Response redeemed =
      serve(http::Method::post, "/v1/admin/pairing/sessions/" + field("sessionId") + "/redeem", "https://till.example",
            R"({"secret":")" + field("secret") + R"("})");
  EXPECT_EQ(redeemed.result_int(), 200u) << redeemed.body();
  for (const char* target : {"/v1/printers", "/v1/printer-defaults", "/v1/scales", "/v1/agent"}) {
    EXPECT_EQ(serve(http::Method::get, target, "https://evil.example").result_int(), 200u) << target;
  }
}

}  // namespace
}  // namespace vulo::api
