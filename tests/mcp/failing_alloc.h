// Allocation failure on demand in this test binary: the global operator new
// is replaced so that a test can make one chosen allocation, or every
// allocation above a size, throw std::bad_alloc as an exhausted heap would.
// Nothing fails until a test arms it; FailingAllocations disarms at scope end.
#pragma once

#include <cstddef>

namespace vantrel::testing {

/// The allocation `k` allocations from now fails (0: the very next one).
void failAllocation(long k);
/// Every allocation of more than `bytes` fails.
void failAllocationsOver(size_t bytes);
/// Allocations succeed again; whether an armed failure was met.
bool stopFailingAllocations();
/// Allocations asked for so far in this binary, failed ones included.
long allocationsAskedFor();

struct FailingAllocations {
  FailingAllocations() = default;
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;
  ~FailingAllocations() { stopFailingAllocations(); }
};

}  // namespace vantrel::testing
