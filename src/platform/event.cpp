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
    { std::lock_guard<std::mutex> lock(mutex_); }
    cv_.notify_all();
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
  std::unique_lock<std::mutex> lock(mutex_);
  waiters_.fetch_add(1);
  auto isSignalled = [this] { return state_.load(); };
  bool signalled = true;
  if (timeoutMs == INFINITE_WAIT) {
    cv_.wait(lock, isSignalled);
  } else {
    signalled = cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), isSignalled);
  }
  waiters_.fetch_sub(1);
  return signalled ? WaitResult::Signalled : WaitResult::TimedOut;
}

} // namespace canalusb::platform
