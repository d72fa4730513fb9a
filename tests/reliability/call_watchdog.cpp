/*
 * One background thread polls a slot array that the calling threads fill through atomics, without
 * taking the mutex, which guards only the stop flag. A Watched publishes its call in its slot and
 * zeroes the deadline when destroyed. The first poll to find a deadline passed prints the slots in
 * use and exits the process.
 */
#include "call_watchdog.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace canalusb::reliability {
namespace {

constexpr auto CHECK_PERIOD = std::chrono::milliseconds(20);

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

} // namespace

// The thread starts here, so watcher_ must stay the last member declared: watch() uses the others
// at once.
CallWatchdog::CallWatchdog(int slots)
    : slotCount_(slots), slots_(std::make_unique<Slot[]>(static_cast<size_t>(slots))),
      watcher_([this] { watch(); }) {}

CallWatchdog::~CallWatchdog() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  stopRequested_.notify_all();
  watcher_.join();
}

CallWatchdog::Watched::Watched(CallWatchdog &watchdog, int slot, const char *call, int64_t handle,
                               std::chrono::milliseconds limit)
    : watchdog_(watchdog), slot_(slot) {
  Slot &s = watchdog_.slots_[slot_];
  const int64_t start = nowNs();
  s.call.store(call);
  s.handle.store(handle);
  s.startNs.store(start);
  // Stored last, because a nonzero deadline tells the watcher that the slot's other fields are
  // filled in.
  s.deadlineNs.store(start + std::chrono::nanoseconds(limit).count());
}

CallWatchdog::Watched::~Watched() {
  watchdog_.slots_[slot_].deadlineNs.store(0);
}

void CallWatchdog::watch() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Waiting releases the mutex, so the destructor can set the flag and end the wait early.
  while (!stopRequested_.wait_for(lock, CHECK_PERIOD, [this] { return stopping_; })) {
    const int64_t now = nowNs();
    for (int i = 0; i < slotCount_; ++i) {
      const int64_t deadline = slots_[i].deadlineNs.load();
      if (deadline != 0 && now > deadline) {
        fail(now);
      }
    }
  }
}

void CallWatchdog::fail(int64_t now) const {
  std::fprintf(stderr, "\nA call did not return in time; calls still running:\n");
  for (int i = 0; i < slotCount_; ++i) {
    const Slot &s = slots_[i];
    const int64_t deadline = s.deadlineNs.load();
    if (deadline == 0) {
      continue;
    }
    const int64_t start = s.startNs.load();
    std::fprintf(
        stderr, "  thread %d: %s(%lld) for %lld ms, limit %lld ms%s\n", i, s.call.load(),
        static_cast<long long>(s.handle.load()), static_cast<long long>((now - start) / 1000000),
        static_cast<long long>((deadline - start) / 1000000), now > deadline ? "  <- overdue" : "");
  }
  std::fflush(stderr);
  // Runs no destructors or exit handlers, which could wait for the stuck call.
  _exit(EXIT_FAILURE);
}

} // namespace canalusb::reliability
