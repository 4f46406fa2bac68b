// A pseudo-terminal pair for tests of the scale reader against a real
// terminal device: the agent opens the slave side by its path, the test
// plays the scale on the master side. Test code only, POSIX only; one test
// thread owns it.
#pragma once

#ifndef _WIN32

#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace vulo::scale::testing {

class PseudoTerminal {
 public:
  // Opens the pair, its slave side raw from the start, so bytes written
  // before the reader opens the port are not cooked by the line discipline.
  // A failure fails the test.
  PseudoTerminal() {
    char name[256] = {};
    if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
      ADD_FAILURE() << "openpty failed";
      return;
    }
    path_ = name;
    termios tio{};
    EXPECT_EQ(::tcgetattr(slave_, &tio), 0);
    ::cfmakeraw(&tio);
    EXPECT_EQ(::tcsetattr(slave_, TCSANOW, &tio), 0);
  }
  ~PseudoTerminal() {
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  // The slave side's device path, such as /dev/pts/3.
  const std::string& path() const { return path_; }

  // What the scale sends.
  void send(std::string_view bytes) const {
    ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // Drops what the scale sent and nobody read.
  void discard_unread() const { ::tcflush(slave_, TCIFLUSH); }

  // Whether the terminal refuses further opens (TIOCEXCL).
  bool exclusive() const {
    int on = -1;
    EXPECT_EQ(::ioctl(slave_, TIOCGEXCL, &on), 0);
    return on != 0;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

}  // namespace vulo::scale::testing

#endif  // _WIN32
