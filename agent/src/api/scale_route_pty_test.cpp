// The scale reading route through the whole router with the agent's own
// serial reader, against a pseudo-terminal whose master side plays the
// scale.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <boost/json.hpp>

#include "api/routes.h"
#include "api/test_support.h"
#include "scale/pseudo_terminal.h"
#include "scale/serial_scale_reader.h"

namespace vulo::api {
namespace {

using namespace std::chrono_literals;
using http::Method;

class ScaleOnATerminal : public ::testing::Test {
 protected:
  // The scale "counter" on the terminal, read with `timeout_ms` of patience.
  http::Handler router(std::uint64_t timeout_ms) {
    auto config = config::AgentConfig::defaults();
    config.scales["counter"].serial = {pty_.path(), 9600, timeout_ms, config::ScaleProtocol::GenericAscii};
    AppState state = testing::Fakes().state(std::move(config));
    state.scales = std::make_shared<scale::SerialScaleReader>();
    return build_router(state);
  }

  // From another computer with a paired token it would be the same; the
  // loopback peer keeps the test to the route.
  static http::Response read(const http::Handler& handler) {
    return testing::serve(handler, {Method::get, "/v1/scales/counter/reading", "127.0.0.1", {}, {}});
  }

  scale::testing::PseudoTerminal pty_;
};

TEST_F(ScaleOnATerminal, AnswersTheLineTheScaleSent) {
  const http::Handler handler = router(300);
  pty_.send("\r\nST,GS,+0001.23kg\r\n");
  const http::Response response = read(handler);
  ASSERT_EQ(response.result_int(), 200u) << response.body();
  const auto body = boost::json::parse(response.body()).as_object();
  EXPECT_EQ(body.at("alias").as_string(), "counter");
  const auto& reading = body.at("reading").as_object();
  std::vector<std::string> keys;
  for (const auto& member : reading) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"weight", "unit", "stable", "net", "capturedAtUnixMs", "raw"}));
  EXPECT_EQ(reading.at("weight").as_double(), 1.23);
  EXPECT_EQ(reading.at("unit").as_string(), "kg");
  EXPECT_TRUE(reading.at("stable").as_bool());
  EXPECT_FALSE(reading.at("net").as_bool());
  EXPECT_GT(reading.at("capturedAtUnixMs").to_number<std::uint64_t>(), 1'767'225'600'000u);
  EXPECT_EQ(reading.at("raw").as_string(), "ST,GS,+0001.23kg");

  // A whole number keeps its fractional part.
  pty_.send("  5 kg\n");
  EXPECT_NE(read(handler).body().find(R"({"weight":5.0,"unit":"kg","stable":false,"net":false,)"), std::string::npos);
}

TEST_F(ScaleOnATerminal, ASilentScaleIsABadGateway) {
  const http::Handler handler = router(300);
  const auto start = std::chrono::steady_clock::now();
  const http::Response response = read(handler);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 290ms);
  EXPECT_EQ(response.result_int(), 502u);
  EXPECT_EQ(response.body(), R"({"code":"scaleReadFailed","message":"could not read scale: Operation timed out"})");
}

TEST_F(ScaleOnATerminal, OfTwoReadingsAtOnceTheSecondCannotOpenThePort) {
  const http::Handler patient = router(5000);
  auto first = std::async(std::launch::async, [&] { return read(patient); });
  // The first reading holds the port once the terminal is in exclusive mode.
  for (int i = 0; i < 250 && !pty_.exclusive(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(pty_.exclusive());
  const http::Response second = read(router(50));
  EXPECT_EQ(second.result_int(), 502u) << second.body();
  EXPECT_TRUE(second.body().starts_with(R"({"code":"scaleReadFailed","message":"could not open scale: )"))
      << second.body();

  pty_.send("3 oz\n");
  const http::Response answered = first.get();
  EXPECT_EQ(answered.result_int(), 200u) << answered.body();
  EXPECT_NE(answered.body().find(R"("unit":"oz")"), std::string::npos) << answered.body();
}

}  // namespace
}  // namespace vulo::api

#endif  // _WIN32
