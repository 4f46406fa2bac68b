// Test helpers for running the built agent as a child process: starting it
// with an argument list, an environment and a working directory, reading
// its output with a time limit, waiting for its exit, and plain HTTP/1.x
// exchanges with it over TCP; shell commands, and network namespaces to put
// the agent and its peers in. Test code only; the test's own thread calls
// them, one child per call.
//
// The including test target defines AGENT_EXECUTABLE as the agent's path.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#ifndef AGENT_EXECUTABLE
#error "AGENT_EXECUTABLE must name the agent executable"
#endif

namespace vulo::entry::process_testing {

struct Child {
  pid_t pid = -1;
  int out = -1;  // standard output
  int err = -1;  // standard error
};

// Starts the agent with exactly `env` as its environment.
inline Child spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
                   const std::filesystem::path& cwd) {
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
    std::string exe = AGENT_EXECUTABLE;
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
inline std::string http_get(std::uint16_t port, std::string_view request) { return exchange(connect_to(port), request); }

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

// Runs a shell command; its exit status and everything it printed on
// standard output and standard error.
inline std::pair<int, std::string> run_command(const std::string& command) {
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

}  // namespace vulo::entry::process_testing
