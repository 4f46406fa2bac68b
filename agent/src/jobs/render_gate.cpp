#include "jobs/render_gate.h"

namespace vulo::jobs {

std::shared_ptr<RenderGate> RenderGate::create(std::uint64_t permits) { return std::make_shared<RenderGate>(permits); }

std::shared_ptr<RenderGate::Permit> RenderGate::try_acquire(const std::shared_ptr<RenderGate>& gate) {
  std::uint64_t free = gate->available_.load(std::memory_order_acquire);
  while (free > 0) {
    if (gate->available_.compare_exchange_weak(free, free - 1, std::memory_order_acq_rel)) {
      return std::shared_ptr<Permit>(new Permit(gate));
    }
  }
  return nullptr;
}

}  // namespace vulo::jobs
