// The Win32 serial binding against real communications devices: the runner
// joins two ports (VULO_WINE_COM_PORTS, "COM5 COM6": what is written to one
// arrives at the other); the agent reads its scale on the first and the test
// plays the scale on the second.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "base/utf16.h"
#include "scale/serial_line-win32.h"
#include "scale/serial_port.h"
#include "scale/serial_reader.h"
#include "testing/wine_support.h"

namespace vulo::scale {
namespace {

using namespace std::chrono_literals;
using wine_test::system_text;
using Clock = std::chrono::steady_clock;

// The joined ports, or two names that do not open when the runner gave none
// (the fixture then fails, naming the variable).
std::string joined_port(std::size_t which) {
  const auto ports = wine_test::env_words("VULO_WINE_COM_PORTS");
  return ports.size() == 2 ? ports[which] : "VULO_WINE_COM_PORTS-unset";
}
const std::string kScalePort = joined_port(0);
const std::string kFeedPort = joined_port(1);

std::wstring device(const std::string& port) { return utf16::to_wide(windows_device_name(port)); }

// The scale's side of the joined ports, raw 8N1 like the agent's, so the
// bytes arrive as written.
class ScaleFeed {
 public:
  ScaleFeed() {
    handle_ =
        ::CreateFileW(device(kFeedPort).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) {
      ADD_FAILURE() << kFeedPort << ", the scale's end of the joined ports (VULO_WINE_COM_PORTS), cannot be opened: "
                    << system_text(::GetLastError());
      return;
    }
    EXPECT_TRUE(set_raw_line(handle_, 9600)) << system_text(::GetLastError());
    ::PurgeComm(handle_, PURGE_RXCLEAR | PURGE_TXCLEAR);
  }
  ~ScaleFeed() {
    if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
  }
  ScaleFeed(const ScaleFeed&) = delete;
  ScaleFeed& operator=(const ScaleFeed&) = delete;

  bool ready() const { return handle_ != INVALID_HANDLE_VALUE; }

  void send(std::string_view bytes) const {
    DWORD written = 0;
    ASSERT_TRUE(::WriteFile(handle_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr))
        << system_text(::GetLastError());
    ASSERT_EQ(written, bytes.size());
    ::FlushFileBuffers(handle_);
  }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

config::ScaleConfig scale_on(std::string port, std::uint64_t timeout_ms) {
  config::ScaleConfig c;
  c.serial.port = std::move(port);
  c.serial.baud_rate = 9600;
  c.serial.read_timeout_ms = timeout_ms;
  return c;
}

// Drops whatever an earlier case left unread on the scale's port.
void drain_scale_port() {
  const HANDLE h =
      ::CreateFileW(device(kScalePort).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  ::PurgeComm(h, PURGE_RXCLEAR);
  ::CloseHandle(h);
}

class ScalePort : public ::testing::Test {
 protected:
  void SetUp() override {
    drain_scale_port();
    ASSERT_TRUE(feed_.ready());
  }
  ScaleFeed feed_;
};

struct PortCase {
  const char* name;
  std::string sent;
  std::chrono::milliseconds send_after;  // into the reading; 0: before it starts
  std::uint64_t timeout_ms;
  std::string raw;  // empty: the reading times out
  // How long the reading may take: at least `at_least`, less than `below`.
  std::chrono::milliseconds at_least;
  std::chrono::milliseconds below;
};

void PrintTo(const PortCase& c, std::ostream* out) { *out << c.name; }

class ScaleLines : public ScalePort, public ::testing::WithParamInterface<PortCase> {};

TEST_P(ScaleLines, ArriveUnderTheReadTimeOut) {
  const PortCase& c = GetParam();
  if (c.send_after == 0ms) feed_.send(c.sent);
  std::thread late;
  if (c.send_after > 0ms) {
    late = std::thread([&] {
      std::this_thread::sleep_for(c.send_after);
      feed_.send(c.sent);
    });
  }
  const auto start = Clock::now();
  const auto r = read_serial_scale(scale_on(kScalePort, c.timeout_ms));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  if (late.joinable()) late.join();
  if (c.raw.empty()) {
    ASSERT_FALSE(r);
    EXPECT_EQ(backend::scale_error_message(r.error()), "could not read scale: Operation timed out");
  } else {
    ASSERT_TRUE(r) << backend::scale_error_message(r.error());
    EXPECT_EQ(r->raw, c.raw);
  }
  // A little slack below: the system's timer may fire a tick early.
  EXPECT_GE(took, c.at_least - 20ms);
  EXPECT_LT(took, c.below);
}

INSTANTIATE_TEST_SUITE_P(Win32, ScaleLines,
                         ::testing::Values(
                             // Bytes waiting at the port are taken at once, not after the time-out.
                             PortCase{"Waiting", "ST,GS,+0001.23kg\r\n", 0ms, 3000, "ST,GS,+0001.23kg", 0ms, 1500ms},
                             PortCase{"LeadingLineEnds", "\r\n\r\n7g\r\n", 0ms, 3000, "7g", 0ms, 1500ms},
                             // A read waits for the first byte and returns with it.
                             PortCase{"ArrivesDuringTheWait", "12.5 LB\r\n", 400ms, 5000, "12.5 LB", 400ms, 3000ms},
                             // Without a line end, the silence after the last byte ends the line.
                             PortCase{"NoLineEnd", "5 kg", 0ms, 600, "5 kg", 600ms, 3000ms},
                             PortCase{"Silent", "", 0ms, 600, "", 600ms, 3000ms},
                             // Raw 8-bit bytes without flow control: the top bit stays, and XON,
                             // XOFF, Ctrl+C, Ctrl+D and DEL are data, not line control.
                             PortCase{"EightBitAndControlBytes", "\xC5\xBFt \x11\x13\x03\x04\x7F 1 kg\r", 0ms, 3000,
                                      "\xC5\xBFt \x11\x13\x03\x04\x7F 1 kg", 0ms, 1500ms},
                             PortCase{"LongestLine", std::string(256, '9') + "\n", 0ms, 3000, std::string(256, '9'),
                                      0ms, 3000ms}),
                         [](const ::testing::TestParamInfo<PortCase>& param) { return std::string(param.param.name); });

TEST_F(ScalePort, ReadsOneByteAtATimeAndLeavesTheRest) {
  auto opened = system_serial_ports().open(windows_device_name(kScalePort), {9600, 500});
  ASSERT_TRUE(opened) << opened.error();
  const std::unique_ptr<SerialPort> port = std::move(*opened);
  feed_.send("AB");
  std::this_thread::sleep_for(100ms);
  for (const char expected : std::string("AB")) {
    const ByteRead got = port->read_byte();
    ASSERT_EQ(got.status, ByteRead::Status::Byte) << got.error;
    EXPECT_EQ(got.byte, static_cast<std::uint8_t>(expected));
  }
  const auto start = Clock::now();
  EXPECT_EQ(port->read_byte().status, ByteRead::Status::TimedOut);
  EXPECT_GE(Clock::now() - start, 480ms);
}

TEST_F(ScalePort, EveryReadingClosesThePort) {
  // A line too long, a time-out, a line: each reading opens the port anew,
  // which an exclusive open allows only once the one before has closed it.
  feed_.send(std::string(300, '1') + "\r\n");
  auto r = read_serial_scale(scale_on(kScalePort, 600));
  ASSERT_FALSE(r);
  EXPECT_EQ(backend::scale_error_message(r.error()), "could not read scale: scale reading exceeded 256 bytes");
  drain_scale_port();
  r = read_serial_scale(scale_on(kScalePort, 300));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, backend::ScaleError::Kind::Read);
  feed_.send("3 oz\r\n");
  r = read_serial_scale(scale_on(kScalePort, 3000));
  ASSERT_TRUE(r) << backend::scale_error_message(r.error());
  EXPECT_EQ(r->unit, "oz");
}

TEST_F(ScalePort, ASecondReadingOfTheSamePortFailsToOpen) {
  if (wine_test::running_under_wine()) GTEST_SKIP() << "Wine does not enforce the share mode of a serial device";
  auto first = std::async(std::launch::async, [] { return read_serial_scale(scale_on(kScalePort, 5000)); });
  Result<backend::ScaleReading, backend::ScaleError> second = backend::ScaleError::unsupported();
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(20ms);
    second = read_serial_scale(scale_on(kScalePort, 50));
    if (!second && second.error().kind == backend::ScaleError::Kind::Open) break;
  }
  ASSERT_FALSE(second);
  EXPECT_EQ(backend::scale_error_message(second.error()), "could not open scale: " + system_text(ERROR_ACCESS_DENIED));
  feed_.send("4 oz\n");
  const auto r = first.get();
  ASSERT_TRUE(r) << backend::scale_error_message(r.error());
  EXPECT_EQ(r->raw, "4 oz");
}

TEST(SerialPorts, AMissingPortFailsToOpenWithTheSystemsText) {
  // Under its own name with the backslash, and as a plain name that gets
  // the device prefix.
  for (const char* port : {"\\\\.\\VuloNoSuchScale", "VuloNoSuchScale"}) {
    const auto r = read_serial_scale(scale_on(port, 300));
    ASSERT_FALSE(r) << port;
    EXPECT_EQ(backend::scale_error_message(r.error()), "could not open scale: " + system_text(ERROR_FILE_NOT_FOUND))
        << port;
  }
}

}  // namespace
}  // namespace vulo::scale
