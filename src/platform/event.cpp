#include "platform/event.h"

#include <chrono>

namespace canalusb::platform {

void ManualResetEvent::set() {
  if (markSet()) {
    wakeWaiters();
  }
}

bool ManualResetEvent::markSet() {
  return !state_.exchange(true);
}

void ManualResetEvent::wakeWaiters() {
  // A waiter registers before it tests the state (both sequentially consistent), so either
  // it sees the state set or this sees it registered and wakes it under the mutex.
  if (waiters_.load() != 0) {
    { MutexLock lock(mutex_); }
    cv_.notifyAll();
  }
}

void ManualResetEvent::reset() {
  state_.store(false);
}

WaitResult ManualResetEvent::wait(uint32_t timeoutMs) {
  if (state_.load()) {
    return WaitResult::Signalled;
  }
  if (timeoutMs == 0) {
    return WaitResult::TimedOut;
  }
  MutexLock lock(mutex_);
  waiters_.fetch_add(1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  bool signalled = state_.load();
  while (!signalled) {
    if (timeoutMs == INFINITE_WAIT) {
      cv_.wait(mutex_);
    } else if (!cv_.waitUntil(mutex_, deadline)) {
      signalled = state_.load();
      break;
    }
    signalled = state_.load();
  }
  waiters_.fetch_sub(1);
  return signalled ? WaitResult::Signalled : WaitResult::TimedOut;
}

} // namespace canalusb::platform
