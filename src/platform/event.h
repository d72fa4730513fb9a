// Manual-reset event with millisecond time-outs, the one wait primitive the channel needs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "platform/mutex.h"

namespace canalusb::platform {

// A time-out of this value waits without limit.
inline constexpr uint32_t INFINITE_WAIT = 0xFFFFFFFFu;

enum class WaitResult { Signalled, TimedOut, Abandoned, Failed };

// Set and reset cost one atomic operation unless a thread is waiting, because producers
// and consumers flip the event once per message.
class ManualResetEvent {
public:
  explicit ManualResetEvent(bool initiallySet) : state_(initiallySet) {}
  ManualResetEvent(const ManualResetEvent &) = delete;
  ManualResetEvent &operator=(const ManualResetEvent &) = delete;

  void set();
  // set() in two steps, so that a thread can set the event while it holds a lock and wake
  // the waiters after releasing it: markSet() sets the state and tells whether it changed;
  // then wakeWaiters() must be called.
  bool markSet();
  void wakeWaiters();
  void reset();
  bool isSet() const { return state_.load(); }
  // Waits until the event is set or timeoutMs elapse; INFINITE_WAIT never times out.
  WaitResult wait(uint32_t timeoutMs);
  // Waits until the event is set or the deadline passes. It takes no reading of the clock
  // itself, so a caller that waits in slices keeps to one reading per wait.
  WaitResult waitUntil(std::chrono::steady_clock::time_point deadline);

private:
  std::atomic<bool> state_;
  std::atomic<uint32_t> waiters_{0};
  // Guards no field (the state is atomic): a waiter holds it from registering to sleeping, so
  // a setter that takes it after changing the state cannot notify in between. Innermost.
  Mutex mutex_;
  ConditionVariable cv_;
};

} // namespace canalusb::platform
