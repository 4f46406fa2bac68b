/*
 * Runs the serial reader against a scripted port, with no device and no real waiting. A case
 * queues bytes, time-outs or failures in a ScriptedPorts before it starts the reading; each read
 * then takes the next step and moves the same fake clock that the reader checks its deadline
 * against. Tables of cases cover parsed lines and failures, while single tests cover line length,
 * endings, the limit on bare line ends and the open settings. The last tests check device names,
 * token matching and message texts without a port.
 */
#include "scale/serial_reader.h"

#include "scale/serial_scale_reader.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace vulo::scale {
namespace {

using namespace std::chrono_literals;

// Time that only moves when the script says so.
class FakeClock final : public MonotonicClock {
 public:
  std::chrono::steady_clock::time_point now() const override { return now_; }
  void advance(std::chrono::milliseconds d) { now_ += d; }

 private:
  // The reader just adds to and compares time points, so starting at the clock's epoch has no
  // effect on results.
  std::chrono::steady_clock::time_point now_{};
};

// Makes captured_at_unix_ms predictable. The odd 123 ms would be lost if the time were cut to
// whole seconds, and ParsedLines would then fail.
class FixedWallClock final : public ids::WallClock {
 public:
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::time_point(1'700'000'000'123ms);
  }
};

// One scripted step of the port: what the next read returns, and how much
// time passes before it does.
struct Step {
  ByteRead read;
  std::chrono::milliseconds takes{0};
};

// Belongs to ScriptedPorts and not to the port, because read_serial_scale has destroyed the port
// by the time a test looks at the counts.
struct PortLog {
  std::string device;
  SerialSettings settings;
  int opens = 0;
  int closes = 0;
  std::size_t reads = 0;
};

// Holds references into the ScriptedPorts that opened it and must not outlive it. What it leaves
// in the script stays there for the test to inspect.
class ScriptedPort final : public SerialPort {
 public:
  ScriptedPort(std::deque<Step>& script, FakeClock& clock, PortLog& log) : script_(script), clock_(clock), log_(log) {}
  ~ScriptedPort() override { ++log_.closes; }
  ByteRead read_byte() override {
    ++log_.reads;
    // An exhausted script times out without moving the clock. The reader therefore always comes to
    // an end, and a case need not queue a final time-out. The read is still counted.
    if (script_.empty()) return ByteRead::timed_out();
    // Copied, because pop_front destroys the queued step.
    Step step = script_.front();
    script_.pop_front();
    // The clock moves before the result is returned, so the reader sees the time after the wait,
    // as with a real port.
    clock_.advance(step.takes);
    return step.read;
  }

 private:
  std::deque<Step>& script_;
  FakeClock& clock_;
  PortLog& log_;
};

// Script, clock and log are public members, so a test sets them up before the reading and checks
// them afterwards. One object serves one scenario; the tests here use a fresh one for each.
class ScriptedPorts final : public SerialPorts {
 public:
  Result<std::unique_ptr<SerialPort>, std::string> open(const std::string& device,
                                                        const SerialSettings& settings) override {
    log.device = device;
    log.settings = settings;
    // Logged before the error check, so a refused open still records its device and settings, with
    // one open and no close.
    ++log.opens;
    if (open_error) return *open_error;
    return std::unique_ptr<SerialPort>(std::make_unique<ScriptedPort>(script, clock, log));
  }

  // `each` is the time that passes before every single byte, not before the whole text.
  void send(std::string_view bytes, std::chrono::milliseconds each = 0ms) {
    for (unsigned char b : bytes) script.push_back({ByteRead::of(b), each});
  }
  void then(ByteRead read, std::chrono::milliseconds takes = 0ms) { script.push_back({std::move(read), takes}); }

  std::deque<Step> script;
  FakeClock clock;
  PortLog log;
  std::optional<std::string> open_error;
};

config::ScaleConfig scale_on(std::string port, std::uint64_t timeout_ms = 1200) {
  config::ScaleConfig c;
  c.serial.port = std::move(port);
  c.serial.baud_rate = 9600;
  c.serial.read_timeout_ms = timeout_ms;
  return c;
}

// Passes the script's own clock to the reader. With any other clock the queued durations would not
// count towards the deadline for bare line ends.
Result<backend::ScaleReading, backend::ScaleError> read(ScriptedPorts& ports, std::uint64_t timeout_ms = 1200) {
  static const FixedWallClock wall;
  return read_serial_scale(scale_on("ttyUSB0", timeout_ms), ports, ports.clock, wall);
}

// A line that must parse, with the expected fields of its reading. Lines that must fail belong in
// FailureCase.
struct LineCase {
  std::string sent;
  double weight;
  std::string unit;
  bool stable;
  bool net;
};

class ParsedLines : public testing::TestWithParam<LineCase> {};

TEST_P(ParsedLines, GiveWeightUnitAndMarks) {
  const LineCase& c = GetParam();
  ScriptedPorts ports;
  ports.send(c.sent);
  const auto r = read(ports);
  ASSERT_TRUE(r) << backend::scale_error_message(r.error());
  EXPECT_DOUBLE_EQ(r->weight, c.weight);
  EXPECT_EQ(r->unit, c.unit);
  EXPECT_EQ(r->stable, c.stable);
  EXPECT_EQ(r->net, c.net);
  EXPECT_EQ(r->captured_at_unix_ms, 1'700'000'000'123u);
  // The port is already closed when the result arrives, and was closed just once.
  EXPECT_EQ(ports.log.closes, 1);
}

// In "W: 1.2.3 g" the second point ends the number at 1.2, so the unit is sought in ".3 g" and
// stays unknown. In the first line GS is in no token list and ST alone sets the mark.
INSTANTIATE_TEST_SUITE_P(WorkedLines, ParsedLines,
                         testing::Values(LineCase{"ST,GS,+0001.23kg\r\n", 1.23, "kg", true, false},
                                         LineCase{"US,NT,  0.50 kg\r\n", 0.5, "kg", false, true},
                                         LineCase{"12.5 LB\r\n", 12.5, "lb", false, false},
                                         LineCase{"W: 1.2.3 g\r\n", 1.2, "unknown", false, false},
                                         LineCase{"STABLE NET -3.10oz\r\n", -3.1, "oz", true, true},
                                         LineCase{"--5\r\n", 5, "unknown", false, false}));

// Edge cases of the number search, the unit prefix and the token split. In ". 7 lb" the point is a
// candidate without a digit; the blank that ended it is skipped and the search resumes at 7.
INSTANTIATE_TEST_SUITE_P(
    Candidates, ParsedLines,
    testing::Values(LineCase{"+.5 KG\n", 0.5, "kg", false, false},         // leading sign and point
                    LineCase{"5. gross\n", 5, "g", false, false},          // trailing point; "kg" is tried first
                    LineCase{". 7 lb\n", 7, "lb", false, false},           // a lone point reads as nothing
                    LineCase{"+-3oz\n", 3, "oz", false, false},            // the ending sign starts nothing
                    LineCase{"1-2 kg\n", 1, "unknown", false, false},      // the number ends at the sign
                    LineCase{"G 3 ounces\n", 3, "unknown", false, false},  // text before the number is no unit
                    LineCase{"STATUS 1.0kg\n", 1.0, "kg", false, false},   // ST inside a word is no mark
                    LineCase{"1.0kg ST\n", 1.0, "kg", true, false},
                    LineCase{"ST US 2 kg\n", 2, "kg", false, false},                   // unstable wins
                    LineCase{"\xC5\xBFt 1 kg\n", 1, "kg", true, false},                // long s upper-cases to S
                    LineCase{"\xEF\xAC\x86 n\xC3\xA9t 4 g\n", 4, "g", true, false}));  // ligature st; N E T split

TEST(SerialScaleReader, TrimsTheLineAndSkipsLeadingLineEnds) {
  ScriptedPorts ports;
  ports.send("  12.5 kg  \n");
  auto r = read(ports);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->raw, "12.5 kg");
  EXPECT_DOUBLE_EQ(r->weight, 12.5);
  EXPECT_EQ(r->unit, "kg");

  ScriptedPorts skipped;
  skipped.send("\r\n\r\n7g\r\n9g\r\n");
  r = read(skipped);
  ASSERT_TRUE(r);
  EXPECT_DOUBLE_EQ(r->weight, 7);
  EXPECT_EQ(r->unit, "g");
  // Nothing after the line end is taken from the port.
  EXPECT_EQ(skipped.log.reads, 7u);
  // Twelve bytes were queued and seven read: four line ends, "7g" and its CR. The five left begin
  // with the LF, which a further reading would skip as a leading line end.
  EXPECT_EQ(skipped.script.size(), 5u);
}

TEST(SerialScaleReader, HoldsLinesToTwoHundredFiftySixBytes) {
  ScriptedPorts longest;
  // Exactly 256 bytes before the CR. The limit applies to the line as received, so the blanks
  // count although trimming leaves just "1".
  longest.send("1" + std::string(255, ' ') + "\r");
  auto r = read(longest);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->raw, "1");

  ScriptedPorts too_long;
  too_long.send(std::string(257, '1') + "\r");
  r = read(too_long);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), backend::ScaleError::read("scale reading exceeded 256 bytes"));
  EXPECT_EQ(backend::scale_error_message(r.error()), "could not read scale: scale reading exceeded 256 bytes");
  // The 257th byte already fails the reading, so the CR behind it is never read.
  EXPECT_EQ(too_long.log.reads, 257u);
  EXPECT_EQ(too_long.log.closes, 1);
}

TEST(SerialScaleReader, EndsALineAtSilenceOrEndOfInput) {
  ScriptedPorts silence;
  silence.send("5 kg");
  // Waits as long as the default time-out of read(). With "5 kg" collected, the time-out completes
  // the line and is not an error.
  silence.then(ByteRead::timed_out(), 1200ms);
  auto r = read(silence);
  ASSERT_TRUE(r);
  EXPECT_DOUBLE_EQ(r->weight, 5);
  EXPECT_EQ(r->unit, "kg");

  ScriptedPorts ended;
  ended.send("6 lb");
  // End of input completes a started line in the same way; without any text before it, it is an
  // error, as NoDataBeforeEnd shows.
  ended.then(ByteRead::end_of_input());
  r = read(ended);
  ASSERT_TRUE(r);
  EXPECT_DOUBLE_EQ(r->weight, 6);
}

// `error` is compared with the value the reader returns, `message` with its full wording,
// including the prefix that depends on the kind of error.
struct FailureCase {
  const char* name;
  std::string sent;
  std::optional<ByteRead> last;  // what the port does after the bytes
  backend::ScaleError error;
  std::string message;
};

class ReadFailures : public testing::TestWithParam<FailureCase> {};

TEST_P(ReadFailures, GiveTheirErrorAndClosePort) {
  const FailureCase& c = GetParam();
  ScriptedPorts ports;
  ports.send(c.sent);
  // Without `last` the line must end by its own line end; a read beyond it would get the empty
  // script's time-out and show up as a different error.
  if (c.last) ports.then(*c.last);
  const auto r = read(ports);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), c.error);
  EXPECT_EQ(backend::scale_error_message(r.error()), c.message);
  EXPECT_EQ(ports.log.closes, 1);
}

// PortFailure shows that a failed read discards the "12" already received, and Blanks that a line
// of white space is a line without a reading, not silence. TruncatedUtf8 ends by silence and is
// checked afterwards: "1 kg " fills indexes 0 to 4, so the fault is at 5. The InvalidUtf8 literal
// is split because a hex escape would otherwise take the 1 as another digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadFailures,
    testing::Values(FailureCase{"Silence", "", ByteRead::timed_out(), backend::ScaleError::read("Operation timed out"),
                                "could not read scale: Operation timed out"},
                    FailureCase{"OnlyLineEndsThenSilence", "\r\n\r\n", ByteRead::timed_out(),
                                backend::ScaleError::read("Operation timed out"),
                                "could not read scale: Operation timed out"},
                    FailureCase{"NoDataBeforeEnd", "\n", ByteRead::end_of_input(),
                                backend::ScaleError::read("scale sent no data"),
                                "could not read scale: scale sent no data"},
                    FailureCase{"PortFailure", "12", ByteRead::failed("The device is not ready."),
                                backend::ScaleError::read("The device is not ready."),
                                "could not read scale: The device is not ready."},
                    FailureCase{"Blanks", " \t \t\r", std::nullopt, backend::ScaleError::no_reading(),
                                "scale did not return a reading"},
                    FailureCase{"NoDigit", "  OVERLOAD \r\n", std::nullopt,
                                backend::ScaleError::invalid_reading("could not find weight in 'OVERLOAD'"),
                                "could not find weight in 'OVERLOAD'"},
                    FailureCase{"InvalidUtf8",
                                "\xFF"
                                "1\r",
                                std::nullopt, backend::ScaleError::read("invalid utf-8 sequence from index 0"),
                                "could not read scale: invalid utf-8 sequence from index 0"},
                    FailureCase{"TruncatedUtf8", "1 kg \xE2\x82", ByteRead::timed_out(),
                                backend::ScaleError::read("incomplete utf-8 byte sequence from index 5"),
                                "could not read scale: incomplete utf-8 byte sequence from index 5"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(SerialScaleReader, GivesUpOnAPortThatSendsOnlyLineEnds) {
  // One line end every 500 ms never lets a single read time out.
  ScriptedPorts ports;
  // The n-th line end arrives at n times 500 ms, so the eighth, at 4000 ms, meets the deadline.
  // Twenty are queued so that the error cannot come from an exhausted script.
  for (int i = 0; i < 20; ++i) ports.then(ByteRead::of('\r'), 500ms);
  const auto r = read(ports, 1000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), backend::ScaleError::read("Operation timed out"));
  EXPECT_EQ(ports.log.reads, 8u);  // 4 s = kLineEndOnlyTimeouts read time-outs

  // Line ends within the bound are skipped as usual.
  ScriptedPorts late;
  // Seven line ends bring the clock to 3500 ms, still short of the 4000 ms bound, and the text
  // after them takes no time.
  for (int i = 0; i < 7; ++i) late.then(ByteRead::of('\n'), 500ms);
  late.send("3 kg\r\n");
  const auto ok = read(late, 1000);
  ASSERT_TRUE(ok);
  EXPECT_DOUBLE_EQ(ok->weight, 3);
}

TEST(SerialScaleReader, OpensTheConfiguredPortWithItsSettings) {
  ScriptedPorts ports;
  ports.send("1 kg\n");
  config::ScaleConfig scale = scale_on("ttyS3");
  scale.serial.baud_rate = 2400;
  scale.serial.read_timeout_ms = 700;
  // Uses the default wall clock, so the capture time is real and not checked here.
  ASSERT_TRUE(read_serial_scale(scale, ports, ports.clock));
  // Compared through serial_device_name because the expected name differs between Windows and
  // POSIX.
  EXPECT_EQ(ports.log.device, serial_device_name("ttyS3"));
  EXPECT_EQ(ports.log.settings.baud_rate, 2400u);
  EXPECT_EQ(ports.log.settings.read_timeout_ms, 700u);

  ScriptedPorts missing;
  missing.open_error = "No such file or directory";
  const auto r = read_serial_scale(scale_on("/dev/ttyUSB9"), missing, missing.clock);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), backend::ScaleError::open("No such file or directory"));
  EXPECT_EQ(backend::scale_error_message(r.error()), "could not open scale: No such file or directory");
  EXPECT_EQ(missing.log.device, serial_device_name("/dev/ttyUSB9"));
  // No port object was created, so there is nothing to close.
  EXPECT_EQ(missing.log.closes, 0);
}

// Reads through the backend::ScaleReader interface. Since the log is filled by
// ScriptedPorts::open, the last check also shows that the reader uses the ports handed to it and
// not the system's.
TEST(SerialScaleReader, IsTheScaleBackend) {
  ScriptedPorts ports;
  ports.send("ST 2.5 kg\r\n");
  const SerialScaleReader reader(ports);
  const backend::ScaleReader& backend = reader;
  const auto r = backend.read(scale_on("ttyS0"));
  ASSERT_TRUE(r) << backend::scale_error_message(r.error());
  EXPECT_DOUBLE_EQ(r->weight, 2.5);
  EXPECT_TRUE(r->stable);
  EXPECT_EQ(ports.log.device, serial_device_name("ttyS0"));
}

TEST(SerialDeviceNames, FollowEachPlatformsRule) {
  EXPECT_EQ(windows_device_name("COM12"), "\\\\.\\COM12");
  EXPECT_EQ(windows_device_name("COM3"), "\\\\.\\COM3");
  EXPECT_EQ(windows_device_name("\\\\.\\COM4"), "\\\\.\\COM4");
  EXPECT_EQ(windows_device_name("\\\\?\\usb#scale"), "\\\\?\\usb#scale");
  EXPECT_EQ(posix_device_name("ttyUSB0"), "/dev/ttyUSB0");
  EXPECT_EQ(posix_device_name("/dev/pts/4"), "/dev/pts/4");
  EXPECT_EQ(posix_device_name("serial/by-id/usb-scale"), "/dev/serial/by-id/usb-scale");
}

// Calls has_any_token without the upper-casing step. Letters and digits next to a token make it
// part of a longer segment, as in "XST ST2", while the bytes of a non-ASCII character separate it.
TEST(ScaleTokens, MatchWholeSegmentsOnly) {
  struct Case {
    std::string_view text;
    bool found;
  };
  const Case cases[] = {
      {"ST,GS,+0001.23KG", true},
      {"STATUS 1.0KG", false},
      {"1.0KG ST", true},
      {"A,,STABLE", true},
      {"", false},
      {",,,", false},
      {"XST ST2", false},
      {"\xC3\xA9ST\xC3\xA9", true},
  };
  constexpr std::string_view kStable[] = {"ST", "STABLE"};
  for (const Case& c : cases) EXPECT_EQ(has_any_token(c.text, kStable), c.found) << c.text;
}

// read_serial_scale does not return unsupported itself, so the port cases above cannot cover that
// text.
TEST(ScaleErrorMessages, CarryTheirTexts) {
  EXPECT_EQ(backend::scale_error_message(backend::ScaleError::unsupported()), "unsupported scale configuration");
  EXPECT_EQ(backend::scale_error_message(backend::ScaleError::no_reading()), "scale did not return a reading");
}

}  // namespace
}  // namespace vulo::scale
