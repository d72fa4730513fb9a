#include "formats/timestamp_mapper.h"

#include <algorithm>

namespace canaltool {
namespace {

constexpr std::int64_t WRAP = TimestampMapper::WRAP_MICROS;
constexpr std::int64_t WINDOW = TimestampMapper::WINDOW_MICROS;
// A placement this far past the read time is taken as this wrap period's, at the read time
// (an offset measured just before the host clock was set back a little).
constexpr std::int64_t AHEAD_MICROS = 1'000'000;

std::int64_t floorDivide(std::int64_t a, std::int64_t b) {
  const std::int64_t quotient = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? quotient - 1 : quotient;
}

} // namespace

std::int64_t ClockOffsetEstimate::observe(std::int64_t readMicros, std::uint32_t stamp) {
  if (!started_) {
    started_ = true;
    unwrapped_ = stamp;
    windowEnd_ = readMicros + WINDOW;
  } else {
    // A small step back is the adapter's, not a wrap; a silence longer than half a wrap
    // period is counted in whole periods from the host time that passed.
    std::int64_t step = static_cast<std::int32_t>(stamp - lastStamp_);
    const std::int64_t elapsed = readMicros - lastRead_;
    if (elapsed > WRAP / 2) {
      step += (elapsed - step + WRAP / 2) / WRAP * WRAP;
    }
    unwrapped_ += step;
  }
  lastRead_ = readMicros;
  lastStamp_ = stamp;
  const std::int64_t offset = readMicros - unwrapped_;
  if (readMicros >= windowEnd_ || readMicros < windowEnd_ - 2 * WINDOW) {
    // A new window; one that ends too far ahead shows a host clock set back.
    previous_ = readMicros < windowEnd_ + WINDOW ? current_ : NONE;
    current_ = offset;
    windowEnd_ = readMicros + WINDOW;
  } else {
    current_ = std::min(current_, offset);
  }
  return std::min(previous_, current_);
}

std::int64_t TimestampMapper::toHostMicros(std::uint32_t adapterMicros, std::int64_t readMicros,
                                           std::optional<std::int64_t> driverOffset) {
  const std::int64_t offset =
      driverOffset ? *driverOffset : estimate_.observe(readMicros, adapterMicros);
  const std::int64_t base = std::int64_t{adapterMicros} + offset;
  const std::int64_t latest = readMicros + AHEAD_MICROS;
  const std::int64_t placed = base + floorDivide(latest - base, WRAP) * WRAP;
  last_ = std::min(std::max(placed, last_), readMicros);
  return last_;
}

} // namespace canaltool
