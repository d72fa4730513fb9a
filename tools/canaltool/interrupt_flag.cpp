/*
 * Turns SIGINT and SIGTERM into a flag that callers poll and that is never cleared. The handler
 * does nothing but set it; sleeps run in short slices to notice it soon.
 */
#include "interrupt_flag.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>

namespace canaltool {
namespace {

volatile std::sig_atomic_t interruptRequested = 0;

extern "C" void onInterrupt(int) {
  interruptRequested = 1;
}

// How often a sleep looks at the flag.
constexpr unsigned SLEEP_SLICE_MS = 50;

} // namespace

void installInterruptHandler() {
  std::signal(SIGINT, onInterrupt);
  std::signal(SIGTERM, onInterrupt);
}

bool interrupted() {
  return interruptRequested != 0;
}

bool sleepUnlessInterrupted(unsigned ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!interrupted()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) {
      return true;
    }
    // The last slice is just the time left: 120 ms is slept as about 50, 50 and 20.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        end - now, std::chrono::milliseconds(SLEEP_SLICE_MS)));
  }
  return false;
}

} // namespace canaltool
