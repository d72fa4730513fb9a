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
  if (timeoutMs == INFINITE_WAIT) {
    MutexLock lock(mutex_);
    waiters_.fetch_add(1);
    while (!state_.load()) {
      cv_.wait(mutex_);
    }
    waiters_.fetch_sub(1);
    return WaitResult::Signalled;
  }
  return waitUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs));
}

WaitResult ManualResetEvent::waitUntil(std::chrono::steady_clock::time_point deadline) {
  if (state_.load()) {
    return WaitResult::Signalled;
  }
  MutexLock lock(mutex_);
  waiters_.fetch_add(1);
  bool signalled = state_.load();
  while (!signalled) {
    const bool notified = cv_.waitUntil(mutex_, deadline);
    signalled = state_.load();
    if (!notified) {
      break;
    }
  }
  waiters_.fetch_sub(1);
  return signalled ? WaitResult::Signalled : WaitResult::TimedOut;
}

} // namespace canalusb::platform
