#include "channel/clock_offset.h"

#include <algorithm>
#include <chrono>

namespace canalusb {
namespace {

constexpr int64_t WRAP_MICROS = int64_t{1} << 32;

} // namespace

void ClockOffset::packet(int64_t hostMicros, uint32_t stamp) {
  if (!started_) {
    started_ = true;
    unwrapped_ = stamp;
    windowEnd_ = hostMicros + WINDOW_MICROS;
  } else {
    // A small step back is the adapter's, not a wrap; a silence longer than half a wrap
    // period is counted in whole periods from the host time that passed.
    int64_t step = static_cast<int32_t>(stamp - lastStamp_);
    const int64_t elapsed = hostMicros - lastHost_;
    if (elapsed > WRAP_MICROS / 2) {
      step += (elapsed - step + WRAP_MICROS / 2) / WRAP_MICROS * WRAP_MICROS;
    }
    unwrapped_ += step;
  }
  lastHost_ = hostMicros;
  lastStamp_ = stamp;
  const int64_t offset = hostMicros - unwrapped_;
  if (hostMicros >= windowEnd_ || hostMicros < windowEnd_ - 2 * WINDOW_MICROS) {
    // A new window; one that ends too far ahead shows a host clock set back.
    previousBest_ = hostMicros >= windowEnd_ + WINDOW_MICROS ? NO_BEST : currentBest_;
    currentBest_ = offset;
    windowEnd_ = hostMicros + WINDOW_MICROS;
  } else if (offset < currentBest_) {
    currentBest_ = offset;
  } else {
    return;
  }
  published_.store(std::min(previousBest_, currentBest_), std::memory_order_relaxed);
}

bool ClockOffset::get(int64_t *offsetMicros) const {
  const int64_t value = published_.load(std::memory_order_relaxed);
  if (value == NONE) {
    return false;
  }
  *offsetMicros = value;
  return true;
}

int64_t wallClockMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t WallClockAt::micros(std::chrono::steady_clock::time_point now) {
  const int64_t steadyMicros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  if (!sampled_ || now >= nextSample_) {
    sampled_ = true;
    nextSample_ = now + RESAMPLE;
    wallMinusSteadyMicros_ = wallClockMicros() - steadyMicros;
  }
  return steadyMicros + wallMinusSteadyMicros_;
}

} // namespace canalusb
