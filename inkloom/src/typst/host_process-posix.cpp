// The compile host as a POSIX child process: one socket pair serves as its
// standard input and output (a socket, so that writing to a host that died
// returns EPIPE instead of raising SIGPIPE in the agent), its standard error
// is the agent's.
//
// On Linux the host has no network at all: it is forked into a network
// namespace of its own, whose only interface is a loopback that stays down,
// so no address or route exists for a document to reach, whatever the engine
// tries (a package download, a proxy, a local port). As root a new network
// namespace is enough; otherwise a new user namespace that maps only the
// agent's own user and group gives the right to make it. A host that cannot be
// cut off this way is not started.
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
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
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

  inkloom::Result<void, HostFailure> send(std::span<const std::uint8_t> frame, Clock::time_point deadline) override {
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
  inkloom::Result<void, HostFailure> wait_for(short events, Clock::time_point deadline) {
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

  inkloom::Result<void, HostFailure> read_exactly(std::uint8_t* out, std::size_t size,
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
    const bool replaced =
        std::any_of(command.env_set.begin(), command.env_set.end(), [&](const auto& kv) { return kv.first == name; }) ||
        std::find(command.env_unset.begin(), command.env_unset.end(), name) != command.env_unset.end();
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [name, value] : command.env_set) env.push_back(name + "=" + value);
  return env;
}

// The program's path: as given when it names a path, otherwise the first
// executable file of that name in PATH. Looked up before the fork, where
// the child may do little but system calls.
std::optional<std::string> find_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    const std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

// What the child reports through its error pipe when it cannot become the
// host: the step that failed and its errno.
enum class ChildStep : int { Isolate = 1, MapUser, Exec };
struct ChildFailure {
  ChildStep step;
  int error;
};

// In the forked child, before exec: only system calls from here on.
bool write_whole(const char* path, std::string_view text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

[[noreturn]] void child_fail(int report_fd, ChildStep step) {
  const ChildFailure failure{step, errno};
  [[maybe_unused]] const ssize_t n = ::write(report_fd, &failure, sizeof failure);
  ::_exit(127);
}

// The maps of a user namespace in which the host keeps the agent's own user
// and group, prepared before the fork.
struct UserMaps {
  bool needed = false;
  std::string uid_map;
  std::string gid_map;
};

[[noreturn]] void become_host(int socket_fd, int report_fd, const UserMaps& maps, const char* program,
                              char* const* argv, char* const* envp) {
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::unshare(maps.needed ? CLONE_NEWUSER | CLONE_NEWNET : CLONE_NEWNET) != 0) {
    child_fail(report_fd, ChildStep::Isolate);
  }
  if (maps.needed && !(write_whole("/proc/self/setgroups", "deny") && write_whole("/proc/self/uid_map", maps.uid_map) &&
                       write_whole("/proc/self/gid_map", maps.gid_map))) {
    child_fail(report_fd, ChildStep::MapUser);
  }
  for (const int target : {STDIN_FILENO, STDOUT_FILENO}) {
    // dup2 onto itself would keep the close-on-exec flag.
    if (socket_fd == target) {
      ::fcntl(target, F_SETFD, 0);
    } else if (::dup2(socket_fd, target) < 0) {
      child_fail(report_fd, ChildStep::Exec);
    }
  }
  ::execve(program, argv, envp);
  child_fail(report_fd, ChildStep::Exec);
}

class PosixLauncher final : public HostLauncher {
 public:
  inkloom::Result<std::unique_ptr<HostProcess>, std::string> launch(const HostCommand& command) override {
    const auto program = find_program(command.program);
    if (!program) return "could not start " + command.program + ": " + std::strerror(ENOENT);

    std::vector<std::string> args{command.program};
    args.insert(args.end(), command.arguments.begin(), command.arguments.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = child_environment(command);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    UserMaps maps;
    maps.needed = ::geteuid() != 0;
    maps.uid_map = std::to_string(::geteuid()) + " " + std::to_string(::geteuid()) + " 1";
    maps.gid_map = std::to_string(::getegid()) + " " + std::to_string(::getegid()) + " 1";

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      return std::string("could not create the host's socket pair: ") + std::strerror(errno);
    }
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
      const std::string why = std::string("could not create the host's report pipe: ") + std::strerror(errno);
      ::close(fds[0]);
      ::close(fds[1]);
      return why;
    }
    const pid_t pid = ::fork();
    if (pid == 0) become_host(fds[1], report[1], maps, program->c_str(), argv.data(), envp.data());
    const int fork_error = errno;
    ::close(fds[1]);
    ::close(report[1]);
    if (pid < 0) {
      ::close(fds[0]);
      ::close(report[0]);
      return "could not start " + command.program + ": " + std::strerror(fork_error);
    }
    // The report pipe closes at exec; anything read before is the reason.
    ChildFailure failure{};
    ssize_t n = 0;
    do {
      n = ::read(report[0], &failure, sizeof failure);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n != 0) {
      ::close(fds[0]);
      while (::waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
      }
      if (n != static_cast<ssize_t>(sizeof failure)) return "could not start " + command.program;
      const std::string why = std::strerror(failure.error);
      switch (failure.step) {
        case ChildStep::Isolate: return "could not cut it off from the network: " + why;
        case ChildStep::MapUser: return "could not cut it off from the network: user namespace: " + why;
        case ChildStep::Exec: break;
      }
      return "could not start " + command.program + ": " + why;
    }
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    return std::unique_ptr<HostProcess>(std::make_unique<PosixHost>(pid, fds[0], command.memory_limit_bytes));
  }
};

}  // namespace

std::shared_ptr<HostLauncher> system_host_launcher() { return std::make_shared<PosixLauncher>(); }

}  // namespace inkloom::typst
