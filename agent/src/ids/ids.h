// Fresh identifiers and secrets, the wall clock in Unix milliseconds, and the
// stored form of bearer tokens.
//
// Free functions without state of their own: any thread may call any of them
// at any time. The random source and the clock are reached through the narrow
// interfaces below so that tests can put a scripted one behind them; every
// other caller takes the defaults.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/os_error.h"
#include "base/result.h"

namespace vulo::ids {

// A cryptographically secure source of random bytes. Implementations are
// safe to call from several threads at once.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills all of `out`, or returns the operating system's error.
  virtual Result<void, OsError> fill(std::span<std::uint8_t> out) = 0;
};

// The operating system's source: getrandom(2) on Linux, the system-preferred
// generator of BCryptGenRandom on Windows.
RandomSource& os_random();

// The wall clock (UTC).
class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
};

// The system's precise wall clock.
const WallClock& system_clock();

// `n` random bytes as 2n lower-case hexadecimal digits, high nibble first.
// A failing random source ends the process with a message on standard error:
// no predictable bytes ever stand in for random ones, and the source failing
// means the machine cannot issue secrets at all.
std::string random_hex(std::size_t n, RandomSource& source = os_random());

// 16 random bytes as 32 hexadecimal digits: ids of the agent, of pairing
// sessions and of paired clients.
std::string new_id(RandomSource& source = os_random());

// 32 random bytes as 64 hexadecimal digits: pairing secrets and the random
// half of bearer tokens.
std::string new_token(RandomSource& source = os_random());

// Milliseconds since 1970-01-01 00:00:00 UTC, rounded down; 0 for a clock set
// before 1970.
std::uint64_t now_unix_ms(const WallClock& clock = system_clock());

// A 128-bit SipHash key as its two little-endian 64-bit words.
struct SipKey {
  std::uint64_t k0;
  std::uint64_t k1;
};

// The key under which every stored token hash was made. Changing it would
// make every paired client unknown, so it must stay this value for good.
inline constexpr SipKey kTokenHashKey{0x3a6f1d92c45be807ULL, 0xd1e0b54c7f29a368ULL};

// SipHash-1-3 (one compression round per block, three finalisation rounds,
// 64-bit output) of `message` under `key`.
std::uint64_t siphash13(const SipKey& key, std::string_view message);

// The stored form of a bearer token: SipHash-1-3 under kTokenHashKey of the
// token's bytes followed by one 0xFF byte, as 16 lower-case hexadecimal
// digits, zero-padded. The token is taken exactly as given (no trimming).
std::string token_hash(std::string_view token);

// Same length and same bytes. The time taken depends on the length only, not
// on where the texts differ.
bool constant_time_eq(std::string_view a, std::string_view b);

}  // namespace vulo::ids
