// RenderGate: the counting gate that bounds concurrent print work, local and
// relayed together. Nobody waits on it: a job takes a permit or is refused at
// once, so an overloaded counter answers 429 rather than queueing jobs.
//
// Thread-safe: try_acquire and the release of a permit may happen on any
// thread, a permit is typically released on the blocking thread that ran
// the job.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace vulo::jobs {

class RenderGate {
 public:
  // The most permits the gate can hold; larger configured values are capped.
  static constexpr std::uint64_t kMaxPermits = (std::uint64_t{1} << 61) - 1;

  // One taken permit, returned to the gate when the last copy goes.
  class Permit {
   public:
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { gate_->available_.fetch_add(1, std::memory_order_release); }

   private:
    friend class RenderGate;
    explicit Permit(std::shared_ptr<RenderGate> gate) : gate_(std::move(gate)) {}
    std::shared_ptr<RenderGate> gate_;
  };

  static std::shared_ptr<RenderGate> create(std::uint64_t permits);

  // A permit, or nothing when every permit is taken. The permit is shared so
  // the waiting task and the blocking work can each hold it.
  static std::shared_ptr<Permit> try_acquire(const std::shared_ptr<RenderGate>& gate);

  std::uint64_t available() const { return available_.load(std::memory_order_acquire); }

  explicit RenderGate(std::uint64_t permits) : available_(permits < kMaxPermits ? permits : kMaxPermits) {}

 private:
  std::atomic<std::uint64_t> available_;
};

}  // namespace vulo::jobs
