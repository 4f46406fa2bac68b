// Pairing through real HTTP against the built agent: the counter computer
// opens a session over loopback, a device on another network redeems it and
// prints (reads) with its token until the counter revokes it. The device
// sits in a network namespace of its own, so the agent sees it as another
// computer; without root the tests are skipped. The test of the host names
// that the administration reads answer to needs no second network, so it
// runs without root as well.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "ids/ids.h"
#include "testing/process_testing.h"

namespace {

using namespace vulo::test_helpers;

std::string field(const Answer& answer, std::string_view key) {
  const auto parsed = boost::json::parse(answer.body);
  return std::string(parsed.as_object().at(key).as_string());
}

std::string json_post(std::string_view target, std::string_view body, std::string_view headers = "") {
  return request("POST", target, "Content-Type: application/json\r\n" + std::string(headers), body);
}

std::string bearer(const std::string& token) { return "Authorization: Bearer " + token + "\r\n"; }

class PairingRoad : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    std::string why;
    net_ = PeerNetwork::create(why);
    if (!net_) GTEST_SKIP() << why;
    std::filesystem::create_directories(spool() / "Receipt");
    start_agent("");
  }

  // A connection from the device's network, with `raw` sent on it.
  int send_from_network(std::string_view raw) const {
    const int s = connect_socket(net_->socket_inside(), port_, net_->host_address());
    EXPECT_GE(s, 0);
    if (s >= 0) {
      EXPECT_TRUE(send_all(s, raw));
    }
    return s;
  }
  Answer from_network(std::string_view raw) const { return parse_answer(exchange(send_from_network(raw), "")); }

  // Opens a session on the counter computer; its id and secret.
  std::pair<std::string, std::string> open_session() {
    const Answer session = answer_to(request("POST", "/v1/admin/pairing/sessions"));
    EXPECT_EQ(session.status, 200) << session.head << session.body;
    return {field(session, "sessionId"), field(session, "secret")};
  }

  std::string state_file() const {
    std::ifstream in(dir_ / "agent.json.state.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::unique_ptr<PeerNetwork> net_;
};

TEST_F(PairingRoad, ADeviceOnTheNetworkPairsAndLosesItsTokenWhenRevoked) {
  const std::string local_only =
      R"({"code":"localOnly","message":"This Device Agent administration endpoint is local-only"})";
  // Only the counter computer opens sessions.
  const Answer refused = from_network(request("POST", "/v1/admin/pairing/sessions"));
  EXPECT_EQ(refused.status, 403) << refused.head << refused.body;
  EXPECT_EQ(refused.body, local_only);

  const auto [session_id, secret] = open_session();
  EXPECT_EQ(from_network(request("GET", "/v1/printers")).status, 401);

  const Answer paired = from_network(json_post("/v1/admin/pairing/sessions/" + session_id + "/redeem",
                                               R"({"secret":")" + secret + R"(","clientName":" Till 2 "})"));
  ASSERT_EQ(paired.status, 200) << paired.head << paired.body;
  EXPECT_EQ(paired.header("access-control-allow-origin"), "*");
  const std::string token = field(paired, "token");
  const std::string client_id = field(paired, "clientId");
  ASSERT_EQ(token.size(), 97u);

  // The token opens the token routes from the network; administration
  // stays closed to it.
  const Answer printers = from_network(request("GET", "/v1/printers", bearer(token)));
  EXPECT_EQ(printers.status, 200) << printers.head << printers.body;
  EXPECT_NE(printers.body.find(R"("alias":"Receipt")"), std::string::npos) << printers.body;
  EXPECT_EQ(from_network(request("GET", "/v1/agent", bearer(token))).status, 200);
  EXPECT_EQ(from_network(request("GET", "/v1/admin/paired-clients", bearer(token))).body, local_only);
  // A session is good for one redemption only.
  EXPECT_EQ(from_network(
                json_post("/v1/admin/pairing/sessions/" + session_id + "/redeem", R"({"secret":")" + secret + R"("})"))
                .status,
            401);

  // The state file keeps the token's hash, never the token.
  const std::string saved = state_file();
  EXPECT_NE(saved.find(vulo::ids::token_hash(token)), std::string::npos) << saved;
  EXPECT_EQ(saved.find(token.substr(33)), std::string::npos) << saved;
  const Answer listing = answer_to(request("GET", "/v1/admin/paired-clients"));
  EXPECT_NE(listing.body.find(R"("name":"Till 2")"), std::string::npos) << listing.body;

  const Answer revoked = answer_to(request("POST", "/v1/admin/paired-clients/" + client_id));
  EXPECT_EQ(revoked.status, 204) << revoked.head << revoked.body;
  // The very next request is refused.
  const Answer after = from_network(request("GET", "/v1/agent", bearer(token)));
  EXPECT_EQ(after.status, 401) << after.head << after.body;
  EXPECT_EQ(after.body, R"({"code":"unauthorized","message":"A paired device-agent token is required"})");
}

TEST_F(PairingRoad, OfDevicesRedeemingOneSessionAtOnceExactlyOneIsPaired) {
  constexpr int kDevices = 6;
  for (int round = 0; round < 3; ++round) {
    const auto [session_id, secret] = open_session();
    const std::string redemption =
        json_post("/v1/admin/pairing/sessions/" + session_id + "/redeem", R"({"secret":")" + secret + R"("})");
    // Every request is on its way before any answer is read.
    std::vector<int> sockets;
    for (int i = 0; i < kDevices; ++i) sockets.push_back(send_from_network(redemption));
    std::vector<Answer> answers;
    for (int s : sockets) answers.push_back(parse_answer(exchange(s, "")));

    std::vector<std::string> tokens;
    for (const Answer& answer : answers) {
      if (answer.status == 200) {
        tokens.push_back(field(answer, "token"));
      } else {
        EXPECT_EQ(answer.status, 401) << answer.head << answer.body;
        EXPECT_EQ(answer.body, R"({"code":"invalidPairingSession","message":"Pairing session is invalid or expired"})");
      }
    }
    ASSERT_EQ(tokens.size(), 1u) << "round " << round;
    EXPECT_EQ(from_network(request("GET", "/v1/agent", bearer(tokens[0]))).status, 200);
  }
  const Answer listing = answer_to(request("GET", "/v1/admin/paired-clients"));
  EXPECT_EQ(boost::json::parse(listing.body).as_array().size(), 3u) << listing.body;
}

// A web page on a name that its owner points at 127.0.0.1 reaches the agent
// over loopback: the built agent answers the administration reads only to
// the hosts of this computer, among them the names it gives at start-up.
class AdministrationHosts : public AgentTest {};

TEST_F(AdministrationHosts, AnswerOnlyTheNamesOfThisComputer) {
  start_agent("");
  const Answer agent = answer_to(request("GET", "/v1/agent"));
  ASSERT_EQ(agent.status, 200) << agent.body;
  const std::string mdns_name = "vulo-device-agent-" + field(agent, "agentId").substr(0, 12) + ".local";
  char computer[256] = {};
  ASSERT_EQ(gethostname(computer, sizeof computer - 1), 0);
  const std::string port = ":" + std::to_string(port_);
  const auto read_clients = [&](const std::string& host) {
    return answer_to("GET /v1/admin/paired-clients HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
  };
  for (const std::string& host : {"127.0.0.1" + port, "localhost" + port, "[::1]" + port, mdns_name + port,
                                  mdns_name + "." + port, std::string(computer) + port}) {
    const Answer answer = read_clients(host);
    EXPECT_EQ(answer.status, 200) << host << ": " << answer.body;
  }
  for (const std::string& host :
       {"evil.example" + port, "localhost.evil.example" + port, "127.0.0.1.evil.example" + port, std::string()}) {
    const Answer answer = read_clients(host);
    EXPECT_EQ(answer.status, 403) << host;
    EXPECT_EQ(answer.body, R"({"code":"untrustedOrigin","message":"Open Vulo to manage remote printing"})") << host;
  }
}

}  // namespace
