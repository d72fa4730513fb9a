// What the two bulk workers share: pipe set-up, counting failed transfers, giving up on a
// vanished adapter, and the wake-up policy.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "usb/usb_platform.h"

namespace canalusb {

class Channel;

inline constexpr uint32_t PIPE_TIMEOUT_MS = 500;

// Sets the pipe's transfer time-out and raw I/O (results ignored: best effort).
void setPipePolicies(Channel &channel, uint8_t pipe);

// Counts a worker's failed transfers: a transfer that fails with the vanished-adapter code
// counts towards the limit, after which the adapter is taken to be gone; one that fails well
// inside its time-out is retried after a pause, so a misbehaving adapter cannot make the
// worker spin.
class FailureCounter {
public:
  explicit FailureCounter(const char *worker) : worker_(worker) {}
  // True when the adapter is now taken to be gone.
  bool count(const UsbResult &result, std::chrono::steady_clock::time_point startedAt);

private:
  const char *worker_;
  int32_t badCommands_ = 0;
  uint32_t fastFailures_ = 0;
};

// Clears the worker's run flag and deviceAlive, and wakes the calls blocked on the channel.
void giveUp(Channel &channel, std::atomic<bool> &runFlag, const char *worker);

// What one reading of the steady clock costs: the shortest of a few back-to-back pairs. Tens
// of nanoseconds where the clock is read in user space; a system call where it is not (a
// virtual machine's HPET), which a worker timing its transfers must not take for a wait.
std::chrono::steady_clock::duration clockReadingCost();

// A worker at raised priority woken by a thread in the middle of a burst (a sender, or the
// delivery of packets) preempts that thread and takes the burst one frame or packet per
// wake-up. Yielding once after the wake-up lets the waker finish the burst first. But when
// the waker serves other channels in turn, a yield only moves their workers' wake-ups to
// other processors, which costs more; so a worker yields only while its traffic comes in
// bursts: from being woken again right after falling asleep, until a yield finds nothing
// more ready.
class WakeUpPolicy {
public:
  // Called after a wait that a wake-up ended, with how long the wait lasted; yields while
  // the traffic comes in bursts.
  void yieldAfterWakeUp(std::chrono::steady_clock::duration waited);
  // What the worker found next: whether more than it was woken for was ready.
  void found(bool moreReady) {
    if (yielded_) {
      yieldOnWakeUp_ = moreReady;
      yielded_ = false;
    }
  }

private:
  bool yieldOnWakeUp_ = false;
  bool yielded_ = false;
};

} // namespace canalusb
