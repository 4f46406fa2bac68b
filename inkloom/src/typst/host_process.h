// HostProcess and HostLauncher: the narrow interface over the child process
// that runs the compile host, so tests can put a scripted host behind the
// compiler and see every call. The real launchers start Node.js with the host
// script, connected over a socket pair (host_process-posix.cpp) or two pipes
// (host_process-win32.cpp) as its standard input and output, and with no
// network: a network namespace of its own on Linux, an AppContainer without
// capabilities on Windows. A launched host may carry a memory bound, which
// the platform's host enforces while the agent waits for it.
//
// A HostProcess is used by one thread at a time (the compiler hands each to
// one compilation); a HostLauncher may be called from several threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <array>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "inkloom/result.h"
#include "typst/protocol.h"

namespace inkloom::typst {

using Clock = std::chrono::steady_clock;

enum class HostFailure : std::uint8_t {
  TimedOut,        // the deadline passed first
  Closed,          // the host closed its end or died
  TooLarge,        // the host announced a frame longer than allowed
  Io,              // any other failure of the connection
  MemoryExceeded,  // the host passed its memory bound and was stopped
};

class HostProcess {
 public:
  virtual ~HostProcess() = default;

  // Writes the whole frame before the deadline.
  virtual inkloom::Result<void, HostFailure> send(std::span<const std::uint8_t> frame, Clock::time_point deadline) = 0;
  // Reads one frame and returns its content (without the length prefix).
  virtual inkloom::Result<std::vector<std::uint8_t>, HostFailure> receive(Clock::time_point deadline,
                                                                          std::size_t max_content) = 0;
  // False once the host has closed its end, died or written something unasked.
  virtual bool idle_and_alive() = 0;
  // Ends the process at once; the object only waits for it afterwards.
  virtual void kill() = 0;
  // The memory the host holds, in bytes, as its memory bound counts it (the
  // resident set on Linux, the committed private memory on Windows); once the
  // host is gone, the last reading taken before. 0 when it cannot be told.
  virtual std::uint64_t memory_bytes() = 0;
  // The operating system's id of the process, for log fields.
  virtual std::int64_t process_id() const = 0;
  // False for a host that the system could not cut off from the network
  // (Windows without AppContainers, such as Wine).
  virtual bool network_isolated() const { return true; }
};

struct HostCommand {
  std::string program;                                       // a path, or (Linux) a name looked up in PATH
  std::vector<std::string> arguments;                        // after the program name
  std::vector<std::pair<std::string, std::string>> env_set;  // added to or replacing the inherited environment
  std::vector<std::string> env_unset;                        // removed from it
  // A host whose memory (as memory_bytes counts it) passes this is stopped,
  // and a send or receive in progress fails with MemoryExceeded. 0: no bound.
  std::uint64_t memory_limit_bytes = 0;
  // Folders the host must be able to read (its program's and its data's):
  // on Windows its AppContainer is granted reading them; elsewhere unused.
  std::vector<std::filesystem::path> readable_paths;
};

class HostLauncher {
 public:
  virtual ~HostLauncher() = default;
  // Starts a process; the error is a readable reason.
  virtual inkloom::Result<std::unique_ptr<HostProcess>, std::string> launch(const HostCommand& command) = 0;
};

// The frame reading that the platform hosts share: each fills a buffer
// completely or fails, and this turns that into whole frames.
class FramedHostProcess : public HostProcess {
 public:
  inkloom::Result<std::vector<std::uint8_t>, HostFailure> receive(Clock::time_point deadline,
                                                                  std::size_t max_content) final {
    std::array<std::uint8_t, 4> prefix{};
    if (auto ok = read_exactly(prefix.data(), prefix.size(), deadline); !ok) return ok.error();
    const std::uint32_t length = frame_length(prefix);
    if (length > max_content) return HostFailure::TooLarge;
    std::vector<std::uint8_t> content(length);
    if (auto ok = read_exactly(content.data(), content.size(), deadline); !ok) return ok.error();
    return content;
  }

 protected:
  virtual inkloom::Result<void, HostFailure> read_exactly(std::uint8_t* out, std::size_t size,
                                                          Clock::time_point deadline) = 0;
};

// The launcher of this platform.
std::shared_ptr<HostLauncher> system_host_launcher();

}  // namespace inkloom::typst
