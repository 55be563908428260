#include "mcp/failing_alloc.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<long> g_countdown{-1};  // -1: no chosen allocation
std::atomic<size_t> g_over{0};      // 0: no size limit
std::atomic<bool> g_met{false};
std::atomic<long> g_asked{0};

void* allocate(size_t n) {
  g_asked.fetch_add(1, std::memory_order_relaxed);
  if (g_countdown.load(std::memory_order_relaxed) >= 0 && g_countdown.fetch_sub(1) == 0) {
    g_met = true;
    throw std::bad_alloc();
  }
  const size_t over = g_over.load(std::memory_order_relaxed);
  if (over != 0 && n > over) {
    g_met = true;
    throw std::bad_alloc();
  }
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

// Every form that pairs with the plain delete is replaced, the nothrow ones
// included: under AddressSanitizer an unreplaced form would come from the
// sanitizer's own operator new, and our delete's free() would then be
// reported as a mismatched deallocation. The sanitizer still checks all of
// this memory through malloc and free. (The aligned forms pair with the
// aligned deletes and are left to the library.)
void* operator new(size_t n) { return allocate(n); }
void* operator new[](size_t n) { return allocate(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t& tag) noexcept { return operator new(n, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace vantrel::testing {

void failAllocation(long k) {
  g_met = false;
  g_countdown = k;
}

void failAllocationsOver(size_t bytes) {
  g_met = false;
  g_over = bytes;
}

bool stopFailingAllocations() {
  g_countdown = -1;
  g_over = 0;
  return g_met.exchange(false);
}

long allocationsAskedFor() { return g_asked.load(); }

}  // namespace vantrel::testing
