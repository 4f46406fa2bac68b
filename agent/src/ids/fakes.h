// Scripted stand-ins for the random source and the wall clock, for the tests
// of any module that makes ids, secrets or time stamps. Each fake may be
// shared by several threads.
#pragma once

#include <atomic>
#include <cerrno>
#include <mutex>
#include <vector>

#include "ids/ids.h"

namespace vulo::ids {

// Hands out the given bytes in order, then zero bytes, and records the size
// of every request.
class ScriptedRandom final : public RandomSource {
 public:
  explicit ScriptedRandom(std::vector<std::uint8_t> bytes = {}) : bytes_(std::move(bytes)) {}

  Result<void, OsError> fill(std::span<std::uint8_t> out) override {
    std::lock_guard lock(mu_);
    requests_.push_back(out.size());
    for (auto& b : out) b = next_ < bytes_.size() ? bytes_[next_++] : 0;
    return {};
  }

  std::vector<std::size_t> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::uint8_t> bytes_;
  std::size_t next_ = 0;
  std::vector<std::size_t> requests_;
};

// A source whose every request fails.
class FailingRandom final : public RandomSource {
 public:
  Result<void, OsError> fill(std::span<std::uint8_t>) override { return OsError::from_code(ENOSYS); }
};

// A clock that stands still until it is set.
class FixedClock final : public WallClock {
 public:
  explicit FixedClock(std::chrono::system_clock::time_point t = {}) : t_(t.time_since_epoch().count()) {}
  static FixedClock at_unix_ms(std::int64_t ms) {
    return FixedClock(std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)));
  }

  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(t_.load()));
  }
  void set_unix_ms(std::int64_t ms) {
    t_ = std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::milliseconds(ms)).count();
  }

 private:
  std::atomic<std::chrono::system_clock::rep> t_;
};

}  // namespace vulo::ids
