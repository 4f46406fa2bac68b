// Test helpers for running the built agent as a child process: starting it
// with an argument list, an environment and a working directory, reading
// its output with a time limit, waiting for its exit, plain HTTP/1.x
// exchanges with it over TCP, a fixture that runs it in a folder of its own
// (its spool folder there too), the spool folder's lock held as another
// printing process holds it, shell commands, and network namespaces to put
// the agent and its peers in.
// Test code only; the test's own thread calls them, one child per call.
//
// The including test target defines AGENT_EXECUTABLE as the agent's path.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#ifndef AGENT_EXECUTABLE
#error "AGENT_EXECUTABLE must name the agent executable"
#endif

namespace vulo::test_helpers {

struct Child {
  pid_t pid = -1;
  int out = -1;  // standard output
  int err = -1;  // standard error
};

// Starts the agent (or the program `executable`) with exactly `env` as its
// environment.
inline Child spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
                   const std::filesystem::path& cwd, const std::string& executable = AGENT_EXECUTABLE) {
  int out[2], err[2];
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(err), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    if (chdir(cwd.c_str()) != 0) _exit(127);
    std::vector<char*> argv;
    std::string exe = executable;
    argv.push_back(exe.data());
    std::vector<std::string> a = args;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<std::string> e = env;
    std::vector<char*> envp;
    for (auto& s : e) envp.push_back(s.data());
    envp.push_back(nullptr);
    execve(exe.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  return {pid, out[0], err[0]};
}

// Reads until `needle` appears or the time runs out.
inline std::string read_until(int fd, std::string_view needle, std::chrono::seconds limit = std::chrono::seconds(20)) {
  std::string data;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  while (data.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return data;
}

// Waits for the child to exit while draining its standard error, so a long
// report there (a sanitizer's, say) cannot fill the pipe and hold the child;
// a child that does not exit within the limit is killed. Returns the exit
// code; what the child wrote to standard error goes to `err`.
inline int wait_exit(const Child& c, std::string& err, std::chrono::seconds limit = std::chrono::seconds(60)) {
  fcntl(c.err, F_SETFL, fcntl(c.err, F_GETFL) | O_NONBLOCK);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    char buf[4096];
    ssize_t n;
    while ((n = read(c.err, buf, sizeof buf)) > 0) err.append(buf, static_cast<std::size_t>(n));
    if (waitpid(c.pid, &status, WNOHANG) == c.pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(c.pid, SIGKILL);
      waitpid(c.pid, &status, 0);
      err += "\n[killed: the agent did not exit in time]";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ssize_t n;
  char buf[4096];
  while ((n = read(c.err, buf, sizeof buf)) > 0) err.append(buf, static_cast<std::size_t>(n));
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A TCP connection from `s` (a fresh IPv4 stream socket, closed on failure)
// to `address`:`port`; -1 when it cannot be made. Reads on it give up after
// `read_limit`, so an agent that never answers fails the test instead of
// hanging it.
inline int connect_socket(int s, std::uint16_t port, in_addr_t address = htonl(INADDR_LOOPBACK),
                          std::chrono::seconds read_limit = std::chrono::seconds(120)) {
  if (s < 0) return -1;
  timeval timeout{};
  timeout.tv_sec = static_cast<time_t>(read_limit.count());
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = address;
  if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(s);
    return -1;
  }
  return s;
}

inline int connect_to(std::uint16_t port) { return connect_socket(socket(AF_INET, SOCK_STREAM, 0), port); }

// Writes all of `data`; false when the peer stopped taking it.
inline bool send_all(int s, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = send(s, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Everything the peer sends until it closes (or the read limit passes).
inline std::string read_to_end(int s) {
  std::string answer;
  char buf[4096];
  ssize_t n;
  while ((n = read(s, buf, sizeof buf)) > 0) answer.append(buf, static_cast<std::size_t>(n));
  return answer;
}

// One HTTP/1.x exchange on the connected socket `s`, which it closes;
// returns the raw answer. The request must make the server close the
// connection after answering (HTTP/1.0, or "Connection: close").
inline std::string exchange(int s, std::string_view request) {
  if (s < 0) return "connect failed";
  send_all(s, request);
  std::string answer = read_to_end(s);
  close(s);
  return answer;
}

// One exchange on a fresh loopback connection.
inline std::string http_get(std::uint16_t port, std::string_view request) {
  return exchange(connect_to(port), request);
}

inline std::uint16_t free_port() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  close(s);
  return ntohs(addr.sin_port);
}

struct Answer {
  int status = 0;
  std::string head;  // status line and header fields
  std::string body;

  // The first header field of that name (names compared without case).
  std::optional<std::string> header(std::string_view name) const {
    std::size_t line = head.find("\r\n");
    while (line != std::string::npos && line + 2 < head.size()) {
      const std::size_t start = line + 2;
      const std::size_t end = head.find("\r\n", start);
      const std::string field = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
      const std::size_t colon = field.find(':');
      if (colon == name.size() && std::equal(name.begin(), name.end(), field.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        std::string value = field.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        return value;
      }
      line = end;
    }
    return std::nullopt;
  }
};

// A whole answer as read up to the server's close: the body is what follows
// the header, which a Content-Length answer ends exactly.
inline Answer parse_answer(const std::string& raw) {
  Answer answer;
  const std::size_t end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.", 0) != 0 || end == std::string::npos || raw.size() < 12) {
    answer.body = raw;
    return answer;
  }
  answer.status = std::atoi(raw.c_str() + 9);
  answer.head = raw.substr(0, end);
  answer.body = raw.substr(end + 4);
  return answer;
}

inline std::string request(std::string_view method, std::string_view target, std::string_view headers = "",
                           std::string_view body = "") {
  std::string r = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  r += headers;
  if (method == "POST") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += "Connection: close\r\n\r\n";
  r += body;
  return r;
}

// Runs a shell command; its exit status and what it printed.
inline std::pair<int, std::string> run(const std::string& command) {
  std::string output;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {-1, "popen failed"};
  char buf[512];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) output += buf;
  return {pclose(pipe), output};
}

// Runs `f` with the calling thread inside the network namespace `name` (one
// that "ip netns add" made), then steps back out: the sockets and child
// processes that `f` makes stay in the namespace. Aborts when the thread
// cannot step in or back, as the test would go on in the wrong network.
template <class F>
auto in_network_namespace(const std::string& name, F f) {
  const int home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int away = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (home < 0 || away < 0 || setns(away, CLONE_NEWNET) != 0) std::abort();
  auto result = f();
  if (setns(home, CLONE_NEWNET) != 0) std::abort();
  close(home);
  close(away);
  return result;
}

// A network namespace tied to this one by a veth pair on a /30 subnet of
// 10.231.0.0/16 chosen by the process id (one of 16,384), so that test
// processes side by side, each test case being one under CTest, do not share
// a subnet: this side is the subnet's first address, the namespace's side the
// second. Gone with the object.
class PeerNetwork {
 public:
  // Nothing, with the reason in `why`, when the namespace cannot be made
  // (not root, no iproute2, no permission for namespaces).
  static std::unique_ptr<PeerNetwork> create(std::string& why) {
    if (geteuid() != 0) {
      why = "making a network namespace needs root";
      return nullptr;
    }
    auto net = std::unique_ptr<PeerNetwork>(new PeerNetwork());
    const int slot = getpid() % 16384;
    const std::string subnet = "10.231." + std::to_string(slot / 64) + ".";
    const std::string host_address = subnet + std::to_string(slot % 64 * 4 + 1);
    const std::string peer_address = subnet + std::to_string(slot % 64 * 4 + 2);
    net->host_address_ = host_address;
    const std::string& ns = net->name_;
    const std::string& host = net->host_link_;
    const std::string& peer = net->peer_link_;
    for (const std::string& step : {
             "ip netns add " + ns,
             "ip link add " + host + " type veth peer name " + peer,
             "ip link set " + peer + " netns " + ns,
             "ip addr add " + host_address + "/30 dev " + host,
             "ip link set " + host + " up",
             "ip netns exec " + ns + " ip addr add " + peer_address + "/30 dev " + peer,
             "ip netns exec " + ns + " ip link set " + peer + " up",
         }) {
      const auto [status, output] = run(step);
      if (status != 0) {
        why = "could not set up a network namespace (" + step + "): " + output;
        return nullptr;
      }
    }
    return net;
  }

  PeerNetwork(const PeerNetwork&) = delete;
  PeerNetwork& operator=(const PeerNetwork&) = delete;

  ~PeerNetwork() {
    run("ip link del " + host_link_);
    run("ip netns del " + name_);
  }

  in_addr_t host_address() const { return inet_addr(host_address_.c_str()); }

  // A TCP socket inside the namespace: the thread steps in to make it and
  // back out, and the socket stays where it was made.
  int socket_inside() const {
    return in_network_namespace(name_, [] { return socket(AF_INET, SOCK_STREAM, 0); });
  }

 private:
  PeerNetwork()
      : name_("vulo-road-" + std::to_string(getpid())),
        host_link_("vr" + std::to_string(getpid()) + "h"),
        peer_link_("vr" + std::to_string(getpid()) + "p") {}

  std::string name_, host_link_, peer_link_, host_address_;
};

// The lock of the spool folder `spool`, held as another process printing
// into the same folder holds it while it takes a job id: the agent's jobs
// wait inside the spooler until release() or the end of the object.
class HeldSpoolLock {
 public:
  explicit HeldSpoolLock(std::filesystem::path spool) : spool_(std::move(spool)) {}
  ~HeldSpoolLock() { release(); }
  HeldSpoolLock(const HeldSpoolLock&) = delete;
  HeldSpoolLock& operator=(const HeldSpoolLock&) = delete;

  // A result rather than a constructor's work: only a test's own fatal
  // assertion stops it.
  ::testing::AssertionResult take() {
    release();
    fd_ = open(spool_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return ::testing::AssertionFailure() << "open " << spool_ << ": " << std::strerror(errno);
    if (flock(fd_, LOCK_EX) != 0) return ::testing::AssertionFailure() << "flock: " << std::strerror(errno);
    return ::testing::AssertionSuccess();
  }

  void release() {
    if (fd_ >= 0) close(fd_);  // also lets go of the lock
    fd_ = -1;
  }

 private:
  std::filesystem::path spool_;
  int fd_ = -1;
};

// A test fixture that runs the built agent in a folder of its own, removed
// afterwards, and talks to it over loopback HTTP. A test starts the agent
// at most once; the fixture stops it at the end if the test did not.
class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() /
           ("vulo-" + std::string(info->test_suite_name()) + "-" + std::to_string(getpid()) + "-" + info->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }

  void TearDown() override {
    if (agent_.pid > 0) stop();
    std::filesystem::remove_all(dir_);
  }

  // Starts the agent on "--config agent.json" in the folder. The file holds
  // a free port as listenPort followed by `members`: the configuration's
  // other members, each after a comma. `state`, when given, is the state
  // file the agent finds. `env` comes beside VULO_DEVICEAGENT_SPOOL_DIR
  // naming spool(), NO_COLOR=1 and this process's PATH, from which the agent
  // runs its Typst compile host.
  void start_agent(std::string_view members, std::string_view state = "", std::vector<std::string> env = {}) {
    port_ = free_port();
    std::ofstream(dir_ / "agent.json") << R"({"listenPort": )" << port_ << members << "}";
    if (!state.empty()) std::ofstream(dir_ / "agent.json.state.json") << state;
    const char* path = std::getenv("PATH");
    env.push_back("VULO_DEVICEAGENT_SPOOL_DIR=" + spool().string());
    env.push_back("NO_COLOR=1");
    env.push_back(std::string("PATH=") + (path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin"));
    // A restarted agent must be waited for on its own line, not found in
    // the log of the one before.
    const std::size_t from = log_.size();
    agent_ = spawn({"--config", "agent.json"}, env, dir_, executable_);
    ASSERT_TRUE(wait_for_log("Vulo device agent listening on the local network", std::chrono::seconds(120), from))
        << log_;
    // The line comes before the agent serves, and it waits for Ctrl+C only
    // once it serves: an answer shows that a Ctrl+C from now on is heard.
    ASSERT_EQ(answer_to(request("GET", "/health")).status, 200) << log_;
  }

  // The agent's spool folder, whose queues (its folders) a test makes; the
  // agent's own default would be shared with every other agent.
  std::filesystem::path spool() const { return dir_ / "spool"; }

  // Reads the agent's log until `needle` has appeared in it after byte
  // `from`.
  bool wait_for_log(std::string_view needle, std::chrono::seconds limit = std::chrono::seconds(120),
                    std::size_t from = 0) {
    if (log_.find(needle, from) != std::string::npos) return true;
    log_ += read_until(agent_.out, needle, limit);
    return log_.find(needle, from) != std::string::npos;
  }

  // One exchange on a fresh loopback connection.
  Answer answer_to(std::string_view raw) { return parse_answer(exchange(connect_to(port_), raw)); }

  // Ctrl+C; the agent must end cleanly, without a word on standard error
  // (where a sanitizer would report).
  void stop(std::chrono::seconds limit = std::chrono::seconds(60)) {
    kill(agent_.pid, SIGINT);
    std::string err;
    EXPECT_EQ(wait_exit(agent_, err, limit), 0) << err;
    EXPECT_EQ(err, "");
    log_ += read_to_end(agent_.out);
    close(agent_.out);
    close(agent_.err);
    agent_ = {};
  }

  // SIGKILL, as a crash or a power cut would end it: no handler runs.
  void kill_agent() {
    kill(agent_.pid, SIGKILL);
    int status = 0;
    waitpid(agent_.pid, &status, 0);
    close(agent_.out);
    close(agent_.err);
    agent_ = {};
  }

  // The program start_agent runs; a test may name another build of the
  // agent before starting it.
  std::string executable_ = AGENT_EXECUTABLE;
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  Child agent_;
  std::string log_;
};

}  // namespace vulo::test_helpers
