#include "testing/counting_new.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace vulo::test_helpers {
namespace {

std::atomic<std::size_t> in_use{0};
std::atomic<std::size_t> peak{0};

// Each block carries its size in front, so that unsized deletes can be
// counted too; the header keeps the default new alignment.
constexpr std::size_t kHeader = alignof(std::max_align_t);

void* allocate(std::size_t n) {
  void* block = std::malloc(n + kHeader);
  if (!block) throw std::bad_alloc();
  *static_cast<std::size_t*>(block) = n;
  const std::size_t now = in_use.fetch_add(n) + n;
  std::size_t seen = peak.load();
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
  return static_cast<char*>(block) + kHeader;
}

void release(void* p) noexcept {
  if (!p) return;
  void* block = static_cast<char*>(p) - kHeader;
  in_use.fetch_sub(*static_cast<std::size_t*>(block));
  std::free(block);
}

}  // namespace

std::size_t bytes_in_use() { return in_use.load(); }
std::size_t peak_bytes() { return peak.load(); }
void reset_peak() { peak.store(in_use.load()); }

}  // namespace vulo::test_helpers

void* operator new(std::size_t n) { return vulo::test_helpers::allocate(n); }
void* operator new[](std::size_t n) { return vulo::test_helpers::allocate(n); }
void operator delete(void* p) noexcept { vulo::test_helpers::release(p); }
void operator delete[](void* p) noexcept { vulo::test_helpers::release(p); }
void operator delete(void* p, std::size_t) noexcept { vulo::test_helpers::release(p); }
void operator delete[](void* p, std::size_t) noexcept { vulo::test_helpers::release(p); }
// The library's temporary buffers (std::stable_sort's) come from the nothrow
// forms; a sanitizer would otherwise serve them from its own allocator and
// see them given back here.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return vulo::test_helpers::allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& tag) noexcept { return operator new(n, tag); }
void operator delete(void* p, const std::nothrow_t&) noexcept { vulo::test_helpers::release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { vulo::test_helpers::release(p); }
