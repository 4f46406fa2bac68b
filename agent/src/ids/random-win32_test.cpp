// The system's random source behind ids: BCryptGenRandom fills exactly the
// buffer it is given, with bytes that look random, from any thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>
#include <span>
#include <thread>
#include <vector>

#include "ids/ids.h"

namespace vulo::ids {
namespace {

constexpr std::uint8_t kCanary = 0xA5;
constexpr std::size_t kGuard = 64;

class RandomFillTest : public ::testing::TestWithParam<std::size_t> {};

// The buffer sits inside a larger one whose guard bytes before and after
// must come back untouched.
TEST_P(RandomFillTest, FillsTheBufferAndNothingPastIt) {
  const std::size_t size = GetParam();
  std::vector<std::uint8_t> whole(kGuard + size + kGuard, kCanary);
  const std::span<std::uint8_t> buffer(whole.data() + kGuard, size);

  const auto filled = os_random().fill(buffer);
  ASSERT_TRUE(filled) << filled.error().display();
  EXPECT_TRUE(std::all_of(whole.begin(), whole.begin() + kGuard, [](auto b) { return b == kCanary; }));
  EXPECT_TRUE(std::all_of(whole.end() - kGuard, whole.end(), [](auto b) { return b == kCanary; }));
  if (size >= 16) {
    // 16 bytes all equal to the canary, or all zero, would be a 2^-128 chance.
    EXPECT_FALSE(std::all_of(buffer.begin(), buffer.end(), [](auto b) { return b == kCanary; }));
    EXPECT_FALSE(std::all_of(buffer.begin(), buffer.end(), [](auto b) { return b == 0; }));
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, RandomFillTest, ::testing::Values(0, 1, 16, 4095, (1u << 20) + 3));

// Every byte value about equally often in each half of 1 MiB (2048 expected
// each, with a standard deviation of 45: the bounds are 14 of them out), so
// neither a short fill nor a biased generator passes.
TEST(RandomTest, BytesAreEvenlySpread) {
  std::vector<std::uint8_t> bytes(1u << 20);
  ASSERT_TRUE(os_random().fill(bytes));
  for (const auto half : {std::span(bytes).first(bytes.size() / 2), std::span(bytes).last(bytes.size() / 2)}) {
    std::array<int, 256> counts{};
    for (const std::uint8_t b : half) ++counts[b];
    const auto [low, high] = std::minmax_element(counts.begin(), counts.end());
    EXPECT_GT(*low, 1400);
    EXPECT_LT(*high, 2700);
  }
}

TEST(RandomTest, ThreadsAtOnceEachGetTheirOwnBytes) {
  constexpr int kThreads = 8;
  std::vector<std::array<std::uint8_t, 32>> out(kThreads);
  std::vector<int> ok(kThreads, 1);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        for (int round = 0; round < 200; ++round) {
          if (!os_random().fill(out[i])) ok[i] = 0;
        }
      });
    }
  }
  std::set<std::array<std::uint8_t, 32>> distinct(out.begin(), out.end());
  EXPECT_EQ(distinct.size(), out.size());
  EXPECT_TRUE(std::all_of(ok.begin(), ok.end(), [](int b) { return b == 1; }));
}

TEST(RandomTest, IdsAndTokensComeFromTheSystemSource) {
  const std::string a = new_id();
  const std::string b = new_id();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_NE(a, b);
  const std::string token = new_token();
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
}

}  // namespace
}  // namespace vulo::ids
