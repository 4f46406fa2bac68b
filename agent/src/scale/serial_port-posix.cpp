// termios serial ports. The port is opened non-blocking and read through
// poll(), which gives the Windows time-out rule: a byte already received comes
// at once, otherwise the read waits up to the time-out for the next one.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <memory>
#include <optional>
#include "base/os_error.h"
#include "scale/serial_port.h"

namespace vulo::scale {
namespace {

std::string errno_text(int code) { return OsError::from_code(code).message; }

std::optional<speed_t> speed_of(std::uint32_t baud) {
  switch (baud) {
    case 50: return B50;
    case 75: return B75;
    case 110: return B110;
    case 134: return B134;
    case 150: return B150;
    case 200: return B200;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 1800: return B1800;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    default: return std::nullopt;
  }
}

class PosixSerialPort final : public SerialPort {
 public:
  PosixSerialPort(int fd, std::uint64_t timeout_ms) : fd_(fd), timeout_ms_(timeout_ms) {}
  ~PosixSerialPort() override {
    // The terminal keeps exclusive mode past our close while anyone else
    // holds it open; lift it, but only where this port set it.
    if (exclusive_) ::ioctl(fd_, TIOCNXCL);
    ::close(fd_);
  }
  PosixSerialPort(const PosixSerialPort&) = delete;
  PosixSerialPort& operator=(const PosixSerialPort&) = delete;

  void held_exclusively() { exclusive_ = true; }

  ByteRead read_byte() override {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms_);
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
      const int wait_ms = left <= 0 ? 0 : left > INT_MAX ? INT_MAX : static_cast<int>(left);
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, wait_ms);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return ByteRead::failed(errno_text(errno));
      }
      if (ready == 0) {
        if (clock::now() < deadline) continue;  // the wait was cut to INT_MAX
        return ByteRead::timed_out();
      }
      unsigned char byte = 0;
      const ssize_t n = ::read(fd_, &byte, 1);
      if (n == 1) return ByteRead::of(byte);
      if (n == 0) return ByteRead::end_of_input();
      if (errno == EINTR || errno == EAGAIN) continue;
      return ByteRead::failed(errno_text(errno));
    }
  }

 private:
  int fd_;
  std::chrono::milliseconds::rep timeout_ms_;
  bool exclusive_ = false;
};

class PosixSerialPorts final : public SerialPorts {
 public:
  Result<std::unique_ptr<SerialPort>, std::string> open(const std::string& device,
                                                        const SerialSettings& settings) override {
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno_text(errno);
    // The owner closes the descriptor on every road from here on.
    auto port = std::make_unique<PosixSerialPort>(fd, clamp_ms(settings.read_timeout_ms));
    // flock keeps out a second open through this agent even when it runs as
    // root, whom TIOCEXCL does not stop; TIOCEXCL keeps out other programs.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return errno_text(errno);
    if (::ioctl(fd, TIOCEXCL) != 0) return errno_text(errno);
    port->held_exclusively();
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) return errno_text(errno);
    ::cfmakeraw(&tio);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    const auto speed = speed_of(settings.baud_rate);
    if (!speed) return errno_text(EINVAL);
    if (::cfsetispeed(&tio, *speed) != 0 || ::cfsetospeed(&tio, *speed) != 0) return errno_text(errno);
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) return errno_text(errno);
    return std::unique_ptr<SerialPort>(std::move(port));
  }

 private:
  // Far beyond any sensible time-out and safe to add to the steady clock.
  static std::chrono::milliseconds::rep clamp_ms(std::uint64_t ms) {
    constexpr std::uint64_t kMax = 1'000'000'000'000;
    return static_cast<std::chrono::milliseconds::rep>(ms > kMax ? kMax : ms);
  }
};

}  // namespace

SerialPorts& system_serial_ports() {
  static PosixSerialPorts ports;
  return ports;
}

}  // namespace vulo::scale
