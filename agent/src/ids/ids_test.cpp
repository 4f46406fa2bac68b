#include "ids/ids.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "ids/fakes.h"

namespace vulo::ids {
namespace {

using std::chrono::system_clock;
using namespace std::chrono_literals;

// True for an empty string as well, so callers check the length separately.
bool is_lower_hex(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

TEST(RandomHex, WritesEachByteAsTwoLowerCaseDigitsInOrder) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string want;
  };
  const Case cases[] = {
      {{}, ""},
      {{0x0a}, "0a"},
      {{0xff}, "ff"},
      {{0x00, 0x01, 0x7f, 0x80, 0xab, 0xfe}, "00017f80abfe"},
  };
  for (const auto& c : cases) {
    ScriptedRandom source(c.bytes);
    EXPECT_EQ(random_hex(c.bytes.size(), source), c.want);
  }
}

TEST(RandomHex, IdsAndTokensTakeSixteenAndThirtyTwoBytes) {
  // One script of 48 bytes serves both calls, 16 for the id and 32 for the token. The recorded
  // request sizes show that each call asks for its bytes in a single fill.
  ScriptedRandom source(std::vector<std::uint8_t>(48, 0xc3));
  std::string c3_16;
  for (int i = 0; i < 16; ++i) c3_16 += "c3";
  EXPECT_EQ(new_id(source), c3_16);
  EXPECT_EQ(new_token(source).size(), 64u);
  EXPECT_EQ(source.requests(), (std::vector<std::size_t>{16, 32}));
}

TEST(RandomHex, OperatingSystemSourceGivesFreshLowerCaseHex) {
  const std::string id1 = new_id(), id2 = new_id();
  const std::string token1 = new_token(), token2 = new_token();
  EXPECT_EQ(id1.size(), 32u);
  EXPECT_EQ(token1.size(), 64u);
  EXPECT_TRUE(is_lower_hex(id1) && is_lower_hex(id2) && is_lower_hex(token1) && is_lower_hex(token2));
  // Two equal ids of 128 random bits would be a 2^-128 chance, so equality here points to a source
  // that repeats itself.
  EXPECT_NE(id1, id2);
  EXPECT_NE(token1, token2);
  // Requests beyond one getrandom call's guaranteed size are filled completely:
  // an unfilled tail would show as a run of zero bytes.
  const std::string big = random_hex(4096);
  // This has to stop the test on failure: substr below throws when its start, 8128, lies past the
  // end of the string.
  ASSERT_EQ(big.size(), 8192u);
  EXPECT_TRUE(is_lower_hex(big));
  // The last 64 digits are the last 32 bytes. The search text is as long as the tail, so it is
  // found only if that whole tail is zero.
  EXPECT_EQ(big.substr(8192 - 64).find(std::string(64, '0')), std::string::npos);
}

TEST(RandomHexDeathTest, FailingSourceEndsTheProcessInsteadOfGivingPredictableBytes) {
  // This style runs the test binary afresh for the child process instead of continuing from a
  // plain fork, which matters once other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  FailingRandom source;
  // The text is matched against the child's standard error, so a death for some other reason,
  // without random_hex's message, does not pass.
  EXPECT_DEATH((void)new_token(source), "random source failed");
}

TEST(NowUnixMs, RoundsDownAndClampsBeforeTheEpoch) {
  struct Case {
    // The using declaration above makes this name the std::chrono type; inside this unnamed
    // namespace it hides the vulo::ids function of the same name.
    system_clock::duration since_epoch;
    std::uint64_t want;
  };
  const Case cases[] = {
      {0ns, 0},
      {900us, 0},
      {999999ns, 0},
      {1ms, 1},
      {1500ms, 1500},
      {-1ns, 0},
      {-86400s, 0},
      // 2100-01-01T00:00:00.123Z
      {4102444800s + 123ms + 999us, 4102444800123},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(now_unix_ms(FixedClock(system_clock::time_point(c.since_epoch))), c.want) << c.since_epoch.count();
  }
}

TEST(NowUnixMs, SystemClockIsTheWallClock) {
  const auto before =
      std::chrono::duration_cast<std::chrono::milliseconds>(system_clock::now().time_since_epoch()).count();
  // Called with the default clock and bracketed by two direct readings. All three are cut to whole
  // milliseconds, so equal values are normal and the bounds must be inclusive.
  const std::uint64_t now = now_unix_ms();
  const auto after =
      std::chrono::duration_cast<std::chrono::milliseconds>(system_clock::now().time_since_epoch()).count();
  EXPECT_GE(now, static_cast<std::uint64_t>(before));
  EXPECT_LE(now, static_cast<std::uint64_t>(after));
}

// Byte i has the value i, so a byte put in the wrong place changes the hash. The first byte is
// zero, which also shows that the length comes from the view and not from a terminator.
std::string ramp(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i);
  return s;
}

// Messages 00 01 .. (len-1). Zero key: the SipHash reference implementation's
// SipHash-1-3 output. Second key (k0 != k1, so swapped words show): CPython's
// bytes hash, which is SipHash-1-3, with PYTHONHASHSEED=12345.
TEST(SipHash13, MatchesPublishedVectors) {
  constexpr SipKey kZero{0, 0};
  constexpr SipKey kSeeded{0x25556dc46dc3dca0ULL, 0xfc3ee4dbd06f6c90ULL};
  struct Case {
    std::size_t len;
    std::uint64_t zero_key;
    // Zero means that there is no expected value for this length, and the loop then skips the
    // second key.
    std::uint64_t seeded_key;
  };
  // The lengths sit around the eight-byte block edge: 7 stays wholly in the final block, 8 fills
  // one block and leaves the final one with only the length, and 9 carries one byte over.
  const Case cases[] = {
      {0, 0xd1fba762150c532cULL, 0},
      {1, 0x68a914128e01e473ULL, 0xddb5fc492fbdf63aULL},
      {2, 0x010bac45c41e3669ULL, 0},
      {7, 0x2f098ab0c751325aULL, 0x831edfe12fee6ffdULL},
      {8, 0xead411e67ebe2eeaULL, 0x354edb093928c942ULL},
      {9, 0x75927f9d95124362ULL, 0x09a5e47bf18abeccULL},
      {15, 0xf30eb725bb91c9eaULL, 0xbe8dc664d017b99eULL},
      {16, 0x8972188433a5c5b7ULL, 0x2e932605ea370595ULL},
      {17, 0x4883c49a2c009c1dULL, 0x76887087110a4b41ULL},
      {24, 0x31185a47af932f3aULL, 0},
      {63, 0x385d3e39e5f37359ULL, 0x171afa1ac779cd10ULL},
  };
  for (const auto& c : cases) {
    const std::string m = ramp(c.len);
    EXPECT_EQ(siphash13(kZero, m), c.zero_key) << "len " << c.len;
    if (c.seeded_key != 0) {
      EXPECT_EQ(siphash13(kSeeded, m), c.seeded_key) << "len " << c.len;
    }
  }
}

std::string hex16(std::uint64_t v) {
  // Sixteen digits and the terminating zero.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// These pin the agent's key: stored token hashes verify only while they hold.
TEST(TokenHash, KnownValuesUnderTheAgentKey) {
  struct Case {
    std::string_view token;
    std::string_view want;
  };
  // "abc" with and without a trailing space must give different hashes, which pins that nothing is
  // trimmed. The empty token has a hash too, because the appended byte is still hashed.
  const Case cases[] = {
      {"", "1044b30a99d9cfb9"},
      {"abc", "e31b16362cdc526f"},
      {"abc ", "04936acc9d306751"},
      {"token-3", "0b353a98e90a8182"},  // below 2^60: the leading zero stays
      {"caf\xc3\xa9", "0e693c333b30b857"},
      {"0123456789abcdef0123456789abcdef.ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
       "bb6d02cf34d89a61"},
  };
  for (const auto& c : cases) EXPECT_EQ(token_hash(c.token), c.want) << c.token;
}

TEST(TokenHash, HashesTheTokenFollowedByOneFfByte) {
  EXPECT_EQ(token_hash(""), hex16(siphash13(kTokenHashKey, "\xff")));
  // Across every split of the last block, including a 97-character token.
  for (std::size_t len : {0u, 1u, 6u, 7u, 8u, 9u, 15u, 16u, 97u}) {
    // With 7 or 15 characters the appended byte completes a block; with 8 or 16 it starts a new
    // one.
    const std::string token(len, 't');
    const std::string h = token_hash(token);
    EXPECT_EQ(h, hex16(siphash13(kTokenHashKey, token + '\xff'))) << "len " << len;
    EXPECT_EQ(h.size(), 16u);
    EXPECT_TRUE(is_lower_hex(h));
  }
  EXPECT_NE(token_hash("abc"), token_hash("abc "));
  EXPECT_NE(token_hash("abc"), token_hash("ABC"));
}

TEST(ConstantTimeEq, SameLengthAndSameBytes) {
  const std::string secret = std::string(32, 'a') + std::string(32, '7');
  std::string last_differs = secret;
  last_differs.back() = '8';
  std::string first_differs = secret;
  first_differs.front() = 'b';
  struct Case {
    // These views own nothing, so the strings declared above must outlive the table.
    std::string_view a, b;
    bool want;
  };
  // The views with an embedded zero need their explicit length of 3, as a plain literal would end
  // at the zero. A comparison that stopped there would call "a\0b" and "a\0c" equal.
  const Case cases[] = {
      {"", "", true},
      {secret, secret, true},
      {"abc", "abcd", false},
      {"abcd", "abc", false},
      {"", "a", false},
      {secret, last_differs, false},
      {secret, first_differs, false},
      {std::string_view("a\0b", 3), std::string_view("a\0c", 3), false},
      {std::string_view("a\0b", 3), std::string_view("a\0b", 3), true},
  };
  for (const auto& c : cases) EXPECT_EQ(constant_time_eq(c.a, c.b), c.want) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace vulo::ids
