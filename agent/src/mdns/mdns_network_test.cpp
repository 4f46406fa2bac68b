// The built agent on networks of its own, so the test never touches the
// machine's real network: each agent in a network namespace linked to the
// browser's, where python3-zeroconf finds and resolves it: beside another
// responder on port 5353, while its link comes up and changes address, and
// next to a twin with the same agent id. And in a namespace with loopback
// alone, where advertising cannot start and the agent serves all the same.
// Namespaces need root; without it the tests are skipped.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/test_dir.h"
#include "testing/process_testing.h"

#ifndef BROWSE_SCRIPT
#error "BROWSE_SCRIPT must name zeroconf_browse.py"
#endif

namespace {

namespace fs = std::filesystem;
using namespace vulo::test_helpers;

constexpr const char* kPython = "/usr/bin/python3";

// Network namespaces named after this process and a role, removed with the
// object. Links made inside them never exist in the machine's own network.
class Namespaces {
 public:
  Namespaces() = default;
  Namespaces(const Namespaces&) = delete;
  Namespaces& operator=(const Namespaces&) = delete;
  ~Namespaces() {
    for (const std::string& ns : made_) run("ip netns del " + ns);
  }

  // The steps, in order, with {ROLE} standing for the namespace of that
  // role; false with the reason in `why` at the first that fails.
  bool set_up(const std::vector<std::string>& roles, const std::vector<std::string>& steps, std::string& why) {
    if (geteuid() != 0) {
      why = "network namespaces need root";
      return false;
    }
    for (const std::string& role : roles) {
      const std::string ns = name(role);
      if (auto [status, output] = run("ip netns add " + ns); status != 0) {
        why = "cannot make a network namespace here: " + output;
        return false;
      }
      made_.push_back(ns);
    }
    for (std::string step : steps) {
      for (const std::string& role : roles) {
        for (auto at = step.find("{" + role + "}"); at != std::string::npos; at = step.find("{" + role + "}")) {
          step.replace(at, role.size() + 2, name(role));
        }
      }
      if (auto [status, output] = run(step); status != 0) {
        why = "cannot set up the namespaces (" + step + "): " + output;
        return false;
      }
    }
    return true;
  }

  std::string name(const std::string& role) const { return "vulo-mdns-" + std::to_string(getpid()) + "-" + role; }

  // Runs `f` with this thread inside the namespace of `role`.
  template <class F>
  auto inside(const std::string& role, F f) const {
    return in_network_namespace(name(role), std::move(f));
  }

 private:
  std::vector<std::string> made_;
};

// Steps for a small network: the browser at 10.77.0.254, the first agent at
// 10.77.0.1, the next at 10.77.0.2 and so on, each agent's namespace tied to
// the browser's by a veth link (through a bridge there when there are more).
std::vector<std::string> linked(const std::vector<std::string>& agents) {
  const bool bridge = agents.size() > 1;
  std::vector<std::string> steps = {"ip -n {browser} link set lo up"};
  if (bridge) {
    for (const char* step : {"ip -n {browser} link add br0 type bridge",
                             "ip -n {browser} addr add 10.77.0.254/24 dev br0", "ip -n {browser} link set br0 up"}) {
      steps.emplace_back(step);
    }
  }
  for (std::size_t i = 0; i < agents.size(); ++i) {
    const std::string agent = "{" + agents[i] + "}";
    const std::string port = "port" + std::to_string(i);
    steps.push_back("ip link add mdns0 netns " + agent + " type veth peer name " + port + " netns {browser}");
    steps.push_back(bridge ? "ip -n {browser} link set " + port + " master br0"
                           : "ip -n {browser} addr add 10.77.0.254/24 dev " + port);
    for (const std::string& step : {
             "ip -n {browser} link set " + port + " up",
             "ip -n " + agent + " addr add 10.77.0." + std::to_string(i + 1) + "/24 dev mdns0",
             "ip -n " + agent + " link set mdns0 up",
             "ip -n " + agent + " link set lo up",
         }) {
      steps.push_back(step);
    }
  }
  return steps;
}

class AgentOnItsOwnNetwork : public ::testing::Test {
 protected:
  struct Agent {
    Child child;
    std::string out;  // its standard output so far

    // Reads on until `needle` has come too (or the time is up).
    bool wait_for(std::string_view needle) {
      if (out.find(needle) == std::string::npos) out += read_until(child.out, needle);
      return out.find(needle) != std::string::npos;
    }
  };

  // Starts an agent inside the namespace of `role` on port 40804, with the
  // agent id and display name in its state file, and waits until it listens.
  Agent start_agent(const Namespaces& net, const std::string& role) {
    const fs::path dir = dir_ / role;
    fs::create_directories(dir);
    std::ofstream(dir / "agent.json") << "{\"listenPort\": 40804}";
    std::ofstream(dir / "agent.json.state.json")
        << R"({"schemaVersion": 1, "agentId": "0123456789abcdef0123456789abcdef", )"
        << R"("displayName": "Caf\u00e9 \u00abfront\u00bb till"})";
    Agent agent{net.inside(role, [&] { return spawn({"--config", "agent.json"}, {"NO_COLOR=1"}, dir); }), ""};
    EXPECT_TRUE(agent.wait_for("Vulo device agent listening")) << agent.out;
    return agent;
  }

  // Stops the agent with Ctrl+C; everything it wrote to standard output.
  static std::string stop_agent(Agent& agent) {
    kill(agent.child.pid, SIGINT);
    std::string err;
    EXPECT_EQ(wait_exit(agent.child, err), 0) << err;
    EXPECT_EQ(err, "");
    agent.out += read_until(agent.child.out, "\x04", std::chrono::seconds(1));
    close(agent.child.out);
    close(agent.child.err);
    return agent.out;
  }

  // What python3-zeroconf in the browser's namespace finds of `count`
  // services, and its exit status.
  static std::pair<int, std::string> browse(const Namespaces& net, int count) {
    return net.inside("browser", [count] {
      return run(std::string(kPython) + " " + BROWSE_SCRIPT + " _vulo-device._tcp.local. 30 " + std::to_string(count));
    });
  }

  vulo::test_files::TestDir dir_;
};

// One service as zeroconf_browse.py prints it: its names, the port and the
// agent's TXT entries in order, then its addresses, among them `own` and
// not `other`.
void expect_service(const std::string& block, const std::string& instance, const std::string& host,
                    const std::string& own, const std::string& other) {
  EXPECT_EQ(block.substr(0, block.find("address=")), "instance=" + instance +
                                                         "._vulo-device._tcp.local.\nhost=" + host +
                                                         "\nport=40804\n"
                                                         "txt=id=0123456789abcdef0123456789abcdef\n"
                                                         "txt=name=Caf\xc3\xa9 \xc2\xab"
                                                         "front\xc2\xbb till\n"
                                                         "txt=version=0.1.19\n")
      << block;
  EXPECT_NE(block.find("address=" + own + "\n"), std::string::npos) << block;
  EXPECT_EQ(block.find("address=" + other + "\n"), std::string::npos) << block;
}

TEST_F(AgentOnItsOwnNetwork, ABrowserOnAnotherComputerResolvesTheService) {
  Namespaces net;
  std::string why;
  if (!net.set_up({"agent", "browser"}, linked({"agent"}), why)) GTEST_SKIP() << why;
  if (run(std::string(kPython) + " -c 'import zeroconf'").first != 0) {
    FAIL() << "python3-zeroconf is missing (tools/install-deps.sh installs it)";
  }

  // Another responder already on port 5353, as an avahi-daemon would be.
  const int other = net.inside("agent", [] {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(5353);
    EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ip_mreq group{};
    group.imr_multiaddr.s_addr = inet_addr("224.0.0.251");
    group.imr_interface.s_addr = inet_addr("10.77.0.1");
    EXPECT_EQ(setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group), 0);
    return s;
  });

  Agent agent = start_agent(net, "agent");
  const auto [status, found] = browse(net, 1);
  EXPECT_EQ(status, 0) << found;
  // Loopback's address stays on its own link.
  expect_service(found, "Vulo Device Agent 0123456789ab", "vulo-device-agent-0123456789ab.local.", "10.77.0.1",
                 "127.0.0.1");

  const std::string out = stop_agent(agent);
  EXPECT_EQ(out.find("mdns"), std::string::npos) << out;
  close(other);
}

// Started while its link is still down, as at boot: advertising starts all
// the same and follows the link as it comes up and changes its address.
TEST_F(AgentOnItsOwnNetwork, FollowsItsInterfaceAsItComesUpAndChangesAddress) {
  Namespaces net;
  std::string why;
  std::vector<std::string> steps = linked({"agent"});
  steps.push_back("ip -n {agent} link set mdns0 down");
  if (!net.set_up({"agent", "browser"}, steps, why)) GTEST_SKIP() << why;

  Agent agent = start_agent(net, "agent");
  ASSERT_EQ(run("ip -n " + net.name("agent") + " link set mdns0 up").first, 0);
  const auto [up_status, up] = browse(net, 1);
  EXPECT_EQ(up_status, 0) << up;
  EXPECT_NE(up.find("address=10.77.0.1\n"), std::string::npos) << up;

  ASSERT_EQ(run("ip -n " + net.name("agent") + " addr add 10.78.0.1/24 dev mdns0").first, 0);
  ASSERT_EQ(run("ip -n " + net.name("agent") + " addr del 10.77.0.1/24 dev mdns0").first, 0);
  const auto [moved_status, moved] = browse(net, 1);
  EXPECT_EQ(moved_status, 0) << moved;
  EXPECT_NE(moved.find("address=10.78.0.1\n"), std::string::npos) << moved;
  EXPECT_EQ(moved.find("address=10.77.0.1\n"), std::string::npos) << moved;

  const std::string out = stop_agent(agent);
  EXPECT_EQ(out.find("mdns"), std::string::npos) << out;
}

// Two agents from one copied state file: the second finds the names taken
// and moves to others, each still with its own address.
TEST_F(AgentOnItsOwnNetwork, ASecondAgentWithTheSameIdTakesOtherNames) {
  Namespaces net;
  std::string why;
  if (!net.set_up({"agent", "twin", "browser"}, linked({"agent", "twin"}), why)) GTEST_SKIP() << why;

  Agent agent = start_agent(net, "agent");
  EXPECT_EQ(browse(net, 1).first, 0) << "the first agent must hold its names before the second starts";
  Agent twin = start_agent(net, "twin");
  const auto [status, found] = browse(net, 2);
  EXPECT_EQ(status, 0) << found;
  const std::size_t second = found.find("instance=", 1);
  ASSERT_NE(second, std::string::npos) << found;
  // In the order of the instance names: the twin's " #2" sorts first.
  expect_service(found.substr(0, second), "Vulo Device Agent 0123456789ab #2",
                 "vulo-device-agent-0123456789ab-2.local.", "10.77.0.2", "10.77.0.1");
  expect_service(found.substr(second), "Vulo Device Agent 0123456789ab", "vulo-device-agent-0123456789ab.local.",
                 "10.77.0.1", "10.77.0.2");

  stop_agent(twin);
  stop_agent(agent);
}

TEST_F(AgentOnItsOwnNetwork, WithoutMulticastItWarnsAndServes) {
  Namespaces net;
  std::string why;
  if (!net.set_up({"alone"}, {"ip -n {alone} link set lo up"}, why)) GTEST_SKIP() << why;

  Agent agent = start_agent(net, "alone");
  EXPECT_TRUE(
      agent.wait_for(" WARN vulo_deviceagent::mdns: Unable to start mDNS discovery; QR pairing remains "
                     "available error=no network interface can carry multicast\n"))
      << agent.out;

  const std::string answer = net.inside("alone", [] {
    return exchange(connect_socket(socket(AF_INET, SOCK_STREAM, 0), 40804), "GET /health HTTP/1.0\r\n\r\n");
  });
  EXPECT_EQ(answer.rfind("HTTP/1.0 200", 0), 0u) << answer;
  EXPECT_NE(answer.find(R"("status":"ok")"), std::string::npos) << answer;
  stop_agent(agent);
}

}  // namespace
