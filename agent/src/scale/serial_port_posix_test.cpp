// The reader against a real terminal device: a pseudo-terminal pair whose
// master side plays the scale.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "scale/pseudo_terminal.h"
#include "scale/serial_reader.h"

namespace vulo::scale {
namespace {

using namespace std::chrono_literals;

class PseudoScale : public ::testing::Test {
 protected:
  bool exclusive() const { return pty_.exclusive(); }
  void send(std::string_view bytes) { pty_.send(bytes); }

  config::ScaleConfig scale(std::uint64_t timeout_ms = 300) const {
    config::ScaleConfig c;
    c.serial.port = path_;
    c.serial.baud_rate = 9600;
    c.serial.read_timeout_ms = timeout_ms;
    return c;
  }

  testing::PseudoTerminal pty_;
  const std::string path_ = pty_.path();
};

TEST_F(PseudoScale, ReadsOneLineAndLeavesTheRest) {
  send("\r\nST,GS,+0001.23kg\r\n12.5 LB\r\n");
  auto r = read_serial_scale(scale());
  ASSERT_TRUE(r) << backend::scale_error_message(r.error());
  EXPECT_EQ(r->raw, "ST,GS,+0001.23kg");
  EXPECT_TRUE(r->stable);
  // The next line was never taken from the port: the next reading gets it.
  r = read_serial_scale(scale());
  ASSERT_TRUE(r) << backend::scale_error_message(r.error());
  EXPECT_EQ(r->raw, "12.5 LB");
}

TEST_F(PseudoScale, NamesWithoutSlashAreUnderDev) {
  ASSERT_TRUE(path_.starts_with("/dev/"));
  send("7g\r\n");
  config::ScaleConfig c = scale();
  c.serial.port = path_.substr(5);
  const auto r = read_serial_scale(c);
  ASSERT_TRUE(r) << backend::scale_error_message(r.error());
  EXPECT_DOUBLE_EQ(r->weight, 7);
}

TEST_F(PseudoScale, SilenceEndsALineOrTimesOut) {
  send("5 kg");
  auto start = std::chrono::steady_clock::now();
  auto r = read_serial_scale(scale(300));
  ASSERT_TRUE(r) << backend::scale_error_message(r.error());
  EXPECT_EQ(r->unit, "kg");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 290ms);

  start = std::chrono::steady_clock::now();
  r = read_serial_scale(scale(300));
  ASSERT_FALSE(r);
  EXPECT_EQ(backend::scale_error_message(r.error()), "could not read scale: Operation timed out");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 290ms);
}

TEST_F(PseudoScale, BoundsLineLengthAndChecksUtf8) {
  send(std::string(255, ' ') + "1\r");
  auto r = read_serial_scale(scale());
  ASSERT_TRUE(r) << backend::scale_error_message(r.error());
  EXPECT_EQ(r->raw, "1");

  send(std::string(257, '2') + "\r");
  r = read_serial_scale(scale());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), backend::ScaleError::read("scale reading exceeded 256 bytes"));
  pty_.discard_unread();

  send("\xFF\x31\r");
  r = read_serial_scale(scale());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, backend::ScaleError::Kind::Read);
}

TEST_F(PseudoScale, ASecondReadingOfTheSamePortFailsToOpen) {
  auto first = std::async(std::launch::async, [&] { return read_serial_scale(scale(5000)); });
  // Let the first reading open the port and start waiting.
  Result<backend::ScaleReading, backend::ScaleError> second = backend::ScaleError::unsupported();
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(20ms);
    second = read_serial_scale(scale(50));
    if (!second && second.error().kind == backend::ScaleError::Kind::Open) break;
  }
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, backend::ScaleError::Kind::Open) << backend::scale_error_message(second.error());
  EXPECT_TRUE(backend::scale_error_message(second.error()).starts_with("could not open scale: "));
  // Other programs are kept out too, and the refused second open did not
  // lift that for the first.
  EXPECT_TRUE(exclusive());
  send("3 oz\n");
  const auto r = first.get();
  ASSERT_TRUE(r) << backend::scale_error_message(r.error());
  EXPECT_EQ(r->unit, "oz");
  // Once the first reading has closed the port it opens again, also for
  // programs without the right to override exclusive mode, even though
  // someone else still holds the terminal open.
  EXPECT_FALSE(exclusive());
  send("4 oz\n");
  EXPECT_TRUE(read_serial_scale(scale()));
  EXPECT_FALSE(exclusive());
}

TEST(SerialPorts, AMissingPortFailsToOpenWithTheSystemsText) {
  config::ScaleConfig c;
  c.serial.port = "/dev/vulo-no-such-scale";
  const auto r = read_serial_scale(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(backend::scale_error_message(r.error()), "could not open scale: No such file or directory");
}

}  // namespace
}  // namespace vulo::scale

#endif  // _WIN32
