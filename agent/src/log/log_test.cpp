/*
 * Follows logging from filter text to finished line. A table drives Filter through from_env_value,
 * and the line tests compare output taken from format_event or from a Subscriber that writes into
 * a string stream. Another test logs from several threads and checks that the lines stay whole.
 * The last one installs a process-wide subscriber, which remains in place for whatever runs after
 * it.
 */
#include "log/subscriber.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>

namespace vulo::log {
namespace {

using L = Level;

// One row of the table: would an event of this level and target pass under this filter text? The
// filter is a plain pointer because null and "" are different inputs with different results.
struct FilterCase {
  const char* filter;  // nullptr: variable absent
  L level;
  const char* target;
  bool passes;
};

class FilterTable : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterTable, Decides) {
  const FilterCase& c = GetParam();
  EXPECT_EQ(Filter::from_env_value(c.filter).enabled(c.level, c.target), c.passes)
      << "filter=" << (c.filter ? c.filter : "<absent>") << " level=" << static_cast<int>(c.level)
      << " target=" << c.target;
}

// The rejected lists mostly begin with "trace" for a reason: if the parser merely skipped the bad
// piece, a Trace event for "other" would pass. Expecting false shows that the whole list gave way
// to the default, which names no such target. In "trace, vulo_deviceagent" the bad character is
// the blank after the comma.
INSTANTIATE_TEST_SUITE_P(
    Directives, FilterTable,
    ::testing::Values(
        // Absent: INFO and above for the agent's targets only.
        FilterCase{nullptr, L::Info, "vulo_deviceagent", true},
        FilterCase{nullptr, L::Warn, "vulo_deviceagent::remote", true},
        FilterCase{nullptr, L::Debug, "vulo_deviceagent", false}, FilterCase{nullptr, L::Error, "hyper", false},
        // Target prefixes and the longest match.
        FilterCase{"vulo_deviceagent=debug", L::Debug, "vulo_deviceagent::processor", true},
        FilterCase{"vulo_deviceagent=debug", L::Trace, "vulo_deviceagent", false},
        FilterCase{"vulo_deviceagent=info,vulo_deviceagent::remote=trace", L::Trace, "vulo_deviceagent::remote", true},
        FilterCase{"vulo_deviceagent=info,vulo_deviceagent::remote=trace", L::Debug, "vulo_deviceagent::api", false},
        FilterCase{"vulo_deviceagent::remote=off,vulo_deviceagent=trace", L::Error, "vulo_deviceagent::remote", false},
        FilterCase{"vulo_deviceagent::remote=off,vulo_deviceagent=trace", L::Trace, "vulo_deviceagent::api", true},
        // A bare level is the fallback for every target no directive names,
        // but a matching target directive decides even when it is stricter.
        FilterCase{"warn", L::Warn, "anything", true}, FilterCase{"warn", L::Info, "anything", false},
        FilterCase{"trace,vulo_deviceagent=error", L::Warn, "vulo_deviceagent", false},
        FilterCase{"trace,vulo_deviceagent=error", L::Trace, "mdns", true},
        FilterCase{"off", L::Error, "vulo_deviceagent", false},
        // A target without a level lets every level through.
        FilterCase{"vulo_deviceagent", L::Trace, "vulo_deviceagent::state", true},
        FilterCase{"vulo_deviceagent", L::Error, "other", false},
        // Levels are case-insensitive; the same target twice: the later wins.
        FilterCase{"vulo_deviceagent=DeBuG", L::Debug, "vulo_deviceagent", true},
        FilterCase{"vulo_deviceagent=error,vulo_deviceagent=debug", L::Debug, "vulo_deviceagent", true},
        // Empty pieces are skipped; no directive at all lets nothing through.
        FilterCase{",vulo_deviceagent=debug,,", L::Debug, "vulo_deviceagent", true},
        FilterCase{"", L::Error, "vulo_deviceagent", false},
        // One bad directive, or text that is not UTF-8, gives the default.
        FilterCase{"vulo_deviceagent=loud", L::Info, "vulo_deviceagent", true},
        FilterCase{"vulo_deviceagent=loud", L::Debug, "vulo_deviceagent", false},
        FilterCase{"trace,=info", L::Trace, "other", false}, FilterCase{"trace,a=b=c", L::Trace, "other", false},
        FilterCase{"trace, vulo_deviceagent", L::Trace, "other", false},
        FilterCase{"trace,vulo[span]=debug", L::Trace, "other", false},
        FilterCase{"trace\xff", L::Info, "vulo_deviceagent", true}, FilterCase{"trace\xff", L::Trace, "other", false}));

// The value's content does not matter, since one character before the terminator is enough; "0"
// would switch colour off as well.
TEST(Colour, OnlyANonEmptyNoColorSwitchesItOff) {
  EXPECT_FALSE(colour_disabled(nullptr));
  EXPECT_FALSE(colour_disabled(""));
  EXPECT_TRUE(colour_disabled("1"));
}

// 2026-01-02T03:04:05.678901Z
std::chrono::system_clock::time_point fixed_time() {
  using namespace std::chrono;
  // sys_days counts from midnight UTC, matching the UTC time in the formatter, so the expected
  // text does not depend on the machine's time zone. The microseconds fill all six digits of the
  // pattern's fraction.
  return sys_days{year{2026} / 1 / 2} + hours{3} + minutes{4} + seconds{5} + microseconds{678901};
}

// A Subscriber whose lines end up in a string. The sink refers to `out`, so `out` must be declared
// first: members are built in this order and destroyed in reverse, which keeps the stream alive as
// long as the subscriber.
struct Captured {
  std::ostringstream out;
  Subscriber subscriber;
  Captured(const char* filter, bool colour)
      : subscriber(Filter::from_env_value(filter), colour, std::make_shared<spdlog::sinks::ostream_sink_mt>(out)) {}
};

TEST(Line, PlainFormWithFieldsInOrder) {
  Captured c(nullptr, false);
  c.subscriber.emit(L::Info, "vulo_deviceagent", "Vulo device agent listening on the local network",
                    {{"address", "0.0.0.0:40804"}, {"config", "built-in defaults"}}, fixed_time());
  c.subscriber.emit(L::Error, "vulo_deviceagent::remote", "Remote printing stopped", {}, fixed_time());
  // The two blanks before INFO are the pattern's separator and the label's padding; ERROR fills
  // all five places and shows just the separator.
  EXPECT_EQ(c.out.str(),
            "2026-01-02T03:04:05.678901Z  INFO vulo_deviceagent: Vulo device agent listening on the local network "
            "address=0.0.0.0:40804 config=built-in defaults\n"
            "2026-01-02T03:04:05.678901Z ERROR vulo_deviceagent::remote: Remote printing stopped\n");
}

TEST(Line, LevelsArePaddedToFive) {
  EXPECT_EQ(format_event(L::Warn, "t", "m", {}, false), " WARN t: m");
  // Field's integer constructor excludes bool, so true comes out as a word and not as 1.
  EXPECT_EQ(format_event(L::Debug, "t", "m", {{"n", 7}, {"ok", true}}, false), "DEBUG t: m n=7 ok=true");
  EXPECT_EQ(format_event(L::Trace, "t", "m", {}, false), "TRACE t: m");
}

TEST(Line, ColouredLevelAndDimTarget) {
  // The padding blank of " WARN" lies inside the coloured part. Level and target each end with
  // their own reset, so the message and the fields print in the terminal's normal style.
  EXPECT_EQ(format_event(L::Warn, "vulo_deviceagent", "m", {{"retry_seconds", 2}}, true),
            "\x1b[33m WARN\x1b[0m \x1b[2mvulo_deviceagent\x1b[0m: m retry_seconds=2");
  EXPECT_EQ(format_event(L::Error, "t", "m", {}, true), "\x1b[31mERROR\x1b[0m \x1b[2mt\x1b[0m: m");
}

TEST(Line, ControlCharactersInValuesCannotBreakTheLine) {
  // Without its escape byte, "[2J" is ordinary text and no longer clears a screen, so it may stay
  // as it is.
  EXPECT_EQ(format_event(L::Info, "t", "m", {{"error", "bad\nINFO forged\r\t\x1b[2J\x7f"}}, false),
            " INFO t: m error=bad\\nINFO forged\\r\\t\\u{1b}[2J\\u{7f}");
}

// The two events are refused at different points. Info (2) exceeds the filter's loosest limit,
// Warn (1), and fails at once; Error (0) gets past that test, matches no target and falls to the
// global limit.
TEST(Line, FilteredEventsWriteNothing) {
  Captured c("vulo_deviceagent=warn", false);
  c.subscriber.emit(L::Info, "vulo_deviceagent", "hidden", {}, fixed_time());
  c.subscriber.emit(L::Error, "other", "hidden", {}, fixed_time());
  EXPECT_EQ(c.out.str(), "");
}

TEST(Line, ConcurrentEventsNeverInterleave) {
  Captured c(nullptr, false);
  constexpr int kThreads = 8;
  constexpr int kEvents = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while earlier threads are still
    // running.
    threads.emplace_back([&c, t] {
      for (int i = 0; i < kEvents; ++i) {
        c.subscriber.emit(L::Info, "vulo_deviceagent", "event",
                          {{"thread", t}, {"i", i}, {"pad", std::string(200, 'x')}});
      }
    });
  }
  // All writers must have finished before the stream is read: the sink's lock covers writes made
  // through it, not this direct access to `out`.
  for (auto& th : threads) th.join();
  std::istringstream lines(c.out.str());
  // The pattern has to match a whole line, so a fragment of another event inside it fails.
  // "thread=\d" takes a single digit, which limits kThreads to 10.
  std::regex shape(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO vulo_deviceagent: event thread=\d i=\d+ pad=x{200})");
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    ASSERT_TRUE(std::regex_match(line, shape)) << line;
  }
  // Catches lost events, which the shape check cannot see: 8 threads with 300 events each must
  // give 2400 lines.
  EXPECT_EQ(count, kThreads * kEvents);
}

TEST(Install, RoutesTheFreeFunctionsThroughTheInstalledSubscriber) {
  // It has to be static because the sink keeps referring to the stream, and a local one would be
  // gone by the next event logged.
  static std::ostringstream out;  // the subscriber stays installed after the test
  install(std::make_unique<Subscriber>(Filter::from_env_value("vulo_deviceagent=debug"), false,
                                       std::make_shared<spdlog::sinks::ostream_sink_mt>(out)));
  EXPECT_TRUE(enabled(L::Debug, "vulo_deviceagent::state"));
  EXPECT_FALSE(enabled(L::Trace, "vulo_deviceagent::state"));
  debug("vulo_deviceagent::state", "seen", {{"path", "a b"}});
  trace("vulo_deviceagent::state", "hidden");
  std::string text = out.str();
  // The free functions take no time argument, so the timestamp varies and the comparison starts at
  // its closing Z.
  EXPECT_TRUE(text.ends_with("Z DEBUG vulo_deviceagent::state: seen path=a b\n")) << text;
  EXPECT_EQ(text.find("hidden"), std::string::npos);
}

}  // namespace
}  // namespace vulo::log
