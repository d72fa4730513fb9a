// Memory running out inside CanalOpen: each allocation the open makes on the calling thread
// fails in turn (operator new throwing std::bad_alloc, or the nothrow form answering null).
// Whatever failed, the open either succeeds or undoes every step it took: no slot, adapter
// or thread is left taken.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "figures.h"
#include "process_probe.h"
#include "sim_traffic.h"

namespace {

// The allocation of this thread's open that fails (1 is the first); 0: none fails.
thread_local long failAt = 0;
thread_local long allocations = 0;

bool injectFailure() {
  return failAt != 0 && ++allocations == failAt;
}

void *allocate(std::size_t size) {
  return std::malloc(size == 0 ? 1 : size);
}

} // namespace

void *operator new(std::size_t size) {
  void *p = injectFailure() ? nullptr : allocate(size);
  if (p == nullptr) {
    throw std::bad_alloc();
  }
  return p;
}
void *operator new[](std::size_t size) {
  return operator new(size);
}
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
  return injectFailure() ? nullptr : allocate(size);
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
  return operator new(size, std::nothrow);
}
void operator delete(void *p) noexcept {
  std::free(p);
}
void operator delete[](void *p) noexcept {
  std::free(p);
}
void operator delete(void *p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void *p, std::size_t) noexcept {
  std::free(p);
}

namespace canalusb::reliability {
namespace {

constexpr const char *PREFIX = "NOMEM";

TEST(OpenAllocationFailure, AnOpenThatRunsOutOfMemoryAnywhereUndoesEveryStep) {
  auto &lib = simDriver();
  const std::string adapters = adapterList(PREFIX, 1);
  const std::string params = openString(PREFIX, 0, 500);
  ASSERT_EQ(lib.simReset(adapters.c_str()), 0);
  // A first open and close, so that what is made once per process is made.
  const canalHandle first = lib.open(params.c_str(), 0);
  ASSERT_NE(first, 0);
  ASSERT_EQ(lib.close(first), CANAL_ERROR_SUCCESS);
  const ProcessSnapshot before = snapshot();
  long failing = 1;
  for (;; ++failing) {
    allocations = 0;
    failAt = failing;
    const canalHandle h = lib.open(params.c_str(), 0);
    failAt = 0;
    const bool reached = allocations >= failing;
    if (h != 0) {
      EXPECT_EQ(h, first) << "allocation " << failing;
      EXPECT_EQ(lib.close(h), CANAL_ERROR_SUCCESS) << "allocation " << failing;
    }
    // Nothing is left open or running: the adapters can be replaced, and the handle is free.
    EXPECT_EQ(lib.simReset(adapters.c_str()), 0) << "allocation " << failing << " left it open";
    EXPECT_EQ(lib.close(first), CANAL_ERROR_MEMORY) << "allocation " << failing;
    EXPECT_TRUE(waitFor([&] { return threadCount() == before.threads; }, std::chrono::seconds(2)))
        << "allocation " << failing << " left a thread";
    if (!reached || ::testing::Test::HasFailure()) {
      break;
    }
  }
  EXPECT_GT(failing, 5) << "the open made fewer allocations than expected";
  reportFigures("open_alloc_failure", {{"allocations_failed", static_cast<double>(failing - 1)}});
  // And the adapter opens as ever, in the first slot.
  const canalHandle again = lib.open(params.c_str(), 0);
  EXPECT_EQ(again, first);
  EXPECT_EQ(lib.close(again), CANAL_ERROR_SUCCESS);
  EXPECT_EQ(openFileCount(), before.openFiles);
  EXPECT_FALSE(leakCheckFindsLeaks());
}

} // namespace
} // namespace canalusb::reliability
