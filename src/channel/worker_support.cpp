/*
 * Supports a worker's loop around its pipe. The transmit worker sets the pipe's policies once,
 * then hands each failed transfer to its FailureCounter; when that answers true, giveUp ends the
 * loop through the run flag. WakeUpPolicy acts between transfers: it may yield after a wake-up,
 * and found() then judges that yield.
 */
#include "channel/worker_support.h"

#include <algorithm>
#include <thread>

#include "channel/channel.h"
#include "platform/diag_log.h"
#include "platform/thread.h"

namespace canalusb {
namespace {

constexpr int32_t BAD_COMMAND_LIMIT = 100;
constexpr auto FAST_FAILURE_THRESHOLD = std::chrono::milliseconds(1);
constexpr auto FAST_FAILURE_PAUSE = std::chrono::milliseconds(1);
// A worker woken again this soon after it fell asleep is taking a burst piece by piece.
constexpr auto BURST_WAKE = std::chrono::microseconds(200);
// Fast failures are reported at the first and then once per this many.
constexpr uint32_t FAST_FAILURE_REPORT_EVERY = 1000;

} // namespace

void setPipePolicies(Channel &channel, uint8_t pipe) {
  const uint32_t timeout = PIPE_TIMEOUT_MS;
  InterfaceHandle handle = channel.usbDevice.interfaceHandle;
  (void)channel.platform->setPipePolicy(handle, pipe, PIPE_POLICY_TRANSFER_TIMEOUT, sizeof timeout,
                                        &timeout);
  (void)channel.platform->setPipePolicy(handle, pipe, PIPE_POLICY_RAW_IO, 0, nullptr);
}

bool FailureCounter::count(const UsbResult &result,
                           std::chrono::steady_clock::time_point startedAt) {
  // Returns without a pause; the total lasts as long as the counter, so the 100th such failure
  // answers true even if other errors came between.
  if (result.error == WIN32_ERROR_BAD_COMMAND) {
    return ++badCommands_ >= BAD_COMMAND_LIMIT;
  }
  if (std::chrono::steady_clock::now() - startedAt < FAST_FAILURE_THRESHOLD) {
    // The old value is tested, so failures 1, 1001 and 2001 are reported, and the line's count
    // includes the current one.
    if (fastFailures_++ % FAST_FAILURE_REPORT_EVERY == 0) {
      CANALUSB_LOG(Info,
                   "%s: transfer failed at once with error %u (%u so far); retrying after "
                   "a pause",
                   worker_, result.error, fastFailures_);
    }
    std::this_thread::sleep_for(FAST_FAILURE_PAUSE);
  }
  return false;
}

void giveUp(Channel &channel, std::atomic<bool> &runFlag, const char *worker) {
  CANALUSB_LOG(Error,
               "%s: the adapter is gone (%d transfers failed with error %u); the channel "
               "answers 13 until it is closed",
               worker, BAD_COMMAND_LIMIT, WIN32_ERROR_BAD_COMMAND);
  // Both flags are cleared before the wake-up, so a woken call that reads them finds the adapter
  // gone.
  runFlag.store(false);
  channel.deviceAlive.store(false);
  channel.wakeBlockedCalls();
}

std::chrono::steady_clock::duration clockReadingCost() {
  constexpr int PAIRS = 8;
  auto shortest = std::chrono::steady_clock::duration::max();
  for (int pair = 0; pair < PAIRS; ++pair) {
    const auto first = std::chrono::steady_clock::now();
    // A thread switch between two readings only lengthens that pair, so the minimum discards it.
    shortest = std::min(shortest, std::chrono::steady_clock::now() - first);
  }
  return shortest;
}

void WakeUpPolicy::yieldAfterWakeUp(std::chrono::steady_clock::duration waited) {
  // A 150 us wait turns yielding on; a longer one leaves it as it was, since only found() turns it
  // off.
  if (waited < BURST_WAKE) {
    yieldOnWakeUp_ = true;
  }
  yielded_ = yieldOnWakeUp_;
  if (yielded_) {
    platform::yieldToReadyThreads();
  }
}

} // namespace canalusb
