// The compile host as a POSIX child process: one socket pair serves as its
// standard input and output (a socket, so that writing to a host that died
// returns EPIPE instead of raising SIGPIPE in the agent), its standard error
// is the agent's.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "typst/host_process.h"

extern char** environ;

namespace inkloom::typst {
namespace {

int millis_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
}

// Waits until the socket is ready for `events` or the deadline passes.
vulo::Result<void, HostFailure> wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, millis_until(deadline));
    if (n > 0) return {};
    if (n == 0) {
      if (Clock::now() >= deadline) return HostFailure::TimedOut;
      continue;
    }
    if (errno != EINTR) return HostFailure::Io;
  }
}

class PosixHost final : public FramedHostProcess {
 public:
  PosixHost(pid_t pid, int fd) : pid_(pid), fd_(fd) {}

  ~PosixHost() override {
    ::close(fd_);  // the host ends itself when its input closes
    if (!killed_) {
      for (int i = 0; i < 200 && !reaped(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (!exited_) ::kill(pid_, SIGKILL);
    }
    while (!exited_ && ::waitpid(pid_, nullptr, 0) == -1 && errno == EINTR) {
    }
  }

  vulo::Result<void, HostFailure> send(std::span<const std::uint8_t> frame, Clock::time_point deadline) override {
    std::size_t done = 0;
    while (done < frame.size()) {
      const ssize_t n = ::send(fd_, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (auto ok = wait_for(fd_, POLLOUT, deadline); !ok) return ok.error();
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return (errno == EPIPE || errno == ECONNRESET) ? HostFailure::Closed : HostFailure::Io;
    }
    return {};
  }

  bool idle_and_alive() override {
    if (reaped()) return false;
    // An idle host writes nothing: readable means end of stream or garbage.
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

  void kill() override {
    if (!exited_) ::kill(pid_, SIGKILL);
    killed_ = true;
  }

  std::int64_t process_id() const override { return pid_; }

 private:
  bool reaped() {
    if (exited_) return true;
    const pid_t r = ::waitpid(pid_, nullptr, WNOHANG);
    if (r == pid_ || (r == -1 && errno == ECHILD)) exited_ = true;
    return exited_;
  }

  vulo::Result<void, HostFailure> read_exactly(std::uint8_t* out, std::size_t size,
                                               Clock::time_point deadline) override {
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::recv(fd_, out + done, size - done, 0);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n == 0) return HostFailure::Closed;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (auto ok = wait_for(fd_, POLLIN, deadline); !ok) return ok.error();
        continue;
      }
      if (errno == EINTR) continue;
      return errno == ECONNRESET ? HostFailure::Closed : HostFailure::Io;
    }
    return {};
  }

  pid_t pid_;
  int fd_;
  bool killed_ = false;
  bool exited_ = false;
};

std::vector<std::string> child_environment(const HostCommand& command) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    const bool replaced = std::any_of(command.env_set.begin(), command.env_set.end(),
                                      [&](const auto& kv) { return kv.first == name; }) ||
                          std::find(command.env_unset.begin(), command.env_unset.end(), name) != command.env_unset.end();
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [name, value] : command.env_set) env.push_back(name + "=" + value);
  return env;
}

class PosixLauncher final : public HostLauncher {
 public:
  vulo::Result<std::unique_ptr<HostProcess>, std::string> launch(const HostCommand& command) override {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      return std::string("could not create the host's socket pair: ") + std::strerror(errno);
    }

    std::vector<std::string> args{command.program};
    args.insert(args.end(), command.arguments.begin(), command.arguments.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = child_environment(command);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, command.program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      return "could not start " + command.program + ": " + std::strerror(rc);
    }
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    return std::unique_ptr<HostProcess>(std::make_unique<PosixHost>(pid, fds[0]));
  }
};

}  // namespace

std::shared_ptr<HostLauncher> system_host_launcher() { return std::make_shared<PosixLauncher>(); }

}  // namespace inkloom::typst
