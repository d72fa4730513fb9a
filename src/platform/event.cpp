#include "platform/event.h"

#include <chrono>

namespace canalusb::platform {

void ManualResetEvent::set() {
  // Producers set the event once per message; skip the lock when nothing changes.
  if (state_.load(std::memory_order_acquire)) {
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    state_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
}

void ManualResetEvent::reset() {
  if (!state_.load(std::memory_order_acquire)) {
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  state_.store(false, std::memory_order_release);
}

WaitResult ManualResetEvent::wait(uint32_t timeoutMs) {
  if (state_.load(std::memory_order_acquire)) {
    return WaitResult::Signalled;
  }
  if (timeoutMs == 0) {
    return WaitResult::TimedOut;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  auto isSignalled = [this] { return state_.load(std::memory_order_acquire); };
  if (timeoutMs == INFINITE_WAIT) {
    cv_.wait(lock, isSignalled);
    return WaitResult::Signalled;
  }
  return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), isSignalled)
             ? WaitResult::Signalled
             : WaitResult::TimedOut;
}

} // namespace canalusb::platform
