#include "failing_allocation.h"

#include <atomic>
#include <cstddef>
#include <new>

namespace {

std::atomic<int> allocationsUntilFailure{0};

} // namespace

namespace canalusb::testing {

void failNothrowArrayAllocation(int nth) {
  allocationsUntilFailure.store(nth);
}

} // namespace canalusb::testing

// Behaves as the standard library's version (forwarding to the throwing form, so the memory
// pairs with the ordinary operator delete[]) unless a failure is due.
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
  int left = allocationsUntilFailure.load();
  while (left > 0 && !allocationsUntilFailure.compare_exchange_weak(left, left - 1)) {
  }
  if (left == 1) {
    return nullptr;
  }
  try {
    return ::operator new[](size);
  } catch (...) {
    return nullptr;
  }
}
