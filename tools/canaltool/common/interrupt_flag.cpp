#include "common/interrupt_flag.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

namespace canaltool {
namespace {

// Lock-free, so the handler may set it and every thread may read it.
std::atomic<bool> interruptRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void onInterrupt(int) {
  const int savedErrno = errno;
  interruptRequested.store(true);
  errno = savedErrno;
}

// How often a sleep looks at the flag.
constexpr unsigned SLEEP_SLICE_MS = 50;

} // namespace

void installInterruptHandler() {
  std::signal(SIGINT, onInterrupt);
  std::signal(SIGTERM, onInterrupt);
}

bool interrupted() {
  return interruptRequested.load();
}

bool sleepUnlessInterrupted(unsigned ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!interrupted()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) {
      return true;
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        end - now, std::chrono::milliseconds(SLEEP_SLICE_MS)));
  }
  return false;
}

} // namespace canaltool
