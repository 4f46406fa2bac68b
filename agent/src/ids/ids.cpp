/*
 * Turns random bytes into hexadecimal ids and tokens, reads the clock in milliseconds, and hashes
 * and compares tokens. new_id and new_token differ only in the byte count they pass to random_hex.
 * token_hash streams its input through a SipHash13 object, whose calls must run as construct,
 * update any number of times, then finish once; its digest goes through the same hex helper as the
 * random bytes.
 */
#include "ids/ids.h"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace vulo::ids {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void append_hex_byte(std::string& out, std::uint8_t b) {
  out += kHexDigits[b >> 4];
  out += kHexDigits[b & 0x0f];
}

class SystemWallClock final : public WallClock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
};

// SipHash-1-3 fed byte by byte, so that a message made of several pieces is
// hashed without gathering it into one buffer first.
class SipHash13 {
 public:
  explicit SipHash13(const SipKey& key)
      : v0_(key.k0 ^ 0x736f6d6570736575ULL),
        v1_(key.k1 ^ 0x646f72616e646f6dULL),
        v2_(key.k0 ^ 0x6c7967656e657261ULL),
        v3_(key.k1 ^ 0x7465646279746573ULL) {}

  void update(std::string_view bytes) {
    for (char c : bytes) {
      // Bytes fill the block from the low end: 01 then 02 gives 0x0201. The cast to unsigned char
      // matters where char is signed, since 0xff would otherwise widen to all ones and overwrite
      // the higher bytes.
      pending_ |= std::uint64_t{static_cast<unsigned char>(c)} << (8 * pending_count_);
      if (++pending_count_ == 8) {
        compress(pending_);
        pending_ = 0;
        pending_count_ = 0;
      }
    }
    length_ += bytes.size();
  }

  // At most seven bytes are pending here, so the top byte is free for the length. Nine bytes leave
  // one pending and put 0x09 on top; an empty message still compresses one block. The state is
  // altered for good, so the object can't be reused.
  std::uint64_t finish() {
    // The last block carries the message length modulo 256 in its top byte.
    compress(pending_ | (length_ << 56));
    v2_ ^= 0xff;
    round();
    round();
    round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

 private:
  void round() {
    v0_ += v1_;
    v1_ = std::rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = std::rotl(v0_, 32);
    v2_ += v3_;
    v3_ = std::rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = std::rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = std::rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = std::rotl(v2_, 32);
  }

  void compress(std::uint64_t m) {
    v3_ ^= m;
    round();
    v0_ ^= m;
  }

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t pending_ = 0;
  unsigned pending_count_ = 0;
  std::uint64_t length_ = 0;
};

}  // namespace

const WallClock& system_clock() {
  static const SystemWallClock clock;
  return clock;
}

std::string random_hex(std::size_t n, RandomSource& source) {
  std::vector<std::uint8_t> bytes(n);
  if (auto filled = source.fill(bytes); !filled) {
    std::fprintf(stderr, "fatal: the operating system's random source failed: %s\n", filled.error().display().c_str());
    std::fflush(stderr);
    std::abort();
  }
  std::string out;
  out.reserve(2 * n);
  for (std::uint8_t b : bytes) append_hex_byte(out, b);
  return out;
}

std::string new_id(RandomSource& source) { return random_hex(16, source); }

std::string new_token(RandomSource& source) { return random_hex(32, source); }

std::uint64_t now_unix_ms(const WallClock& clock) {
  const auto since_epoch = clock.now().time_since_epoch();
  // Without this check a negative count would wrap to a huge number in the unsigned cast.
  if (since_epoch.count() < 0) return 0;
  // Non-negative, so truncation is rounding down.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

std::uint64_t siphash13(const SipKey& key, std::string_view message) {
  SipHash13 h(key);
  h.update(message);
  return h.finish();
}

std::string token_hash(std::string_view token) {
  SipHash13 h(kTokenHashKey);
  h.update(token);
  h.update("\xff");
  const std::uint64_t digest = h.finish();
  std::string out;
  out.reserve(16);
  // The top byte goes first, so the text reads like the number and leading zeros are kept.
  for (int shift = 56; shift >= 0; shift -= 8) append_hex_byte(out, static_cast<std::uint8_t>(digest >> shift));
  return out;
}

bool constant_time_eq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Differences accumulate instead of ending the loop, so each byte pair is visited.
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

}  // namespace vulo::ids
