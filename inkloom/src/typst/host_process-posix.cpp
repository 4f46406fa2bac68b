// The compile host as a POSIX child process: one socket pair serves as its
// standard input and output (a socket, so that writing to a host that died
// returns EPIPE instead of raising SIGPIPE in the agent), its standard error
// is the agent's.
//
// Its memory bound is a watch on its resident set, read from
// /proc/<pid>/statm every few milliseconds while the agent waits on it. An
// address-space limit (RLIMIT_AS) does not fit Node, which reserves far more
// address space than it ever uses; V8's own heap limit (--max-old-space-size)
// never sees the Typst engine, native code that allocates outside V8's heap;
// a cgroup needs privileges and a delegated hierarchy that a shop computer or
// a CI machine need not have. The resident set is what the computer feels,
// whoever allocated it; between two readings a document gains at most what it
// can touch in one interval, some tens of MiB.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "typst/host_process.h"

extern char** environ;

namespace inkloom::typst {
namespace {

// How often a host with a memory bound has its resident set read while the
// agent waits on it.
constexpr int kMemoryWatchMillis = 10;

int millis_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
}

// The resident set of a live process in bytes, from the second field of
// /proc/<pid>/statm (in pages); nothing when it cannot be read.
std::optional<std::uint64_t> resident_bytes(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/statm";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[128];
  ssize_t n = 0;
  do {
    n = ::read(fd, text, sizeof text - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  const char* const begin = text;
  const char* const end = text + n;
  const char* p = std::find(begin, end, ' ');
  std::uint64_t pages = 0;
  if (p == end || std::from_chars(p + 1, end, pages).ec != std::errc{}) return std::nullopt;
  static const auto page_size = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  return pages * page_size;
}

class PosixHost final : public FramedHostProcess {
 public:
  PosixHost(pid_t pid, int fd, std::uint64_t memory_limit) : pid_(pid), fd_(fd), memory_limit_(memory_limit) {}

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
        if (auto ok = wait_for(POLLOUT, deadline); !ok) return ok.error();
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

  std::uint64_t memory_bytes() override {
    if (!killed_ && !exited_) {
      // A process that has ended but is not reaped yet reads as 0.
      if (auto bytes = resident_bytes(pid_); bytes && *bytes != 0) last_memory_ = *bytes;
    }
    return last_memory_;
  }

  std::int64_t process_id() const override { return pid_; }

 private:
  // Waits until the socket is ready for `events` or the deadline passes; with
  // a memory bound, in short slices with a look at the host's memory after each.
  vulo::Result<void, HostFailure> wait_for(short events, Clock::time_point deadline) {
    for (;;) {
      pollfd p{fd_, events, 0};
      const int left = millis_until(deadline);
      const int n = ::poll(&p, 1, memory_limit_ == 0 ? left : std::min(left, kMemoryWatchMillis));
      if (n > 0) return {};
      if (n < 0 && errno != EINTR) return HostFailure::Io;
      if (memory_limit_ != 0 && memory_bytes() > memory_limit_) {
        kill();
        return HostFailure::MemoryExceeded;
      }
      if (n == 0 && Clock::now() >= deadline) return HostFailure::TimedOut;
    }
  }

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
        if (auto ok = wait_for(POLLIN, deadline); !ok) return ok.error();
        continue;
      }
      if (errno == EINTR) continue;
      return errno == ECONNRESET ? HostFailure::Closed : HostFailure::Io;
    }
    return {};
  }

  pid_t pid_;
  int fd_;
  std::uint64_t memory_limit_;
  std::uint64_t last_memory_ = 0;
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
    return std::unique_ptr<HostProcess>(std::make_unique<PosixHost>(pid, fds[0], command.memory_limit_bytes));
  }
};

}  // namespace

std::shared_ptr<HostLauncher> system_host_launcher() { return std::make_shared<PosixLauncher>(); }

}  // namespace inkloom::typst
