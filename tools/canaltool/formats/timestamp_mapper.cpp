#include "formats/timestamp_mapper.h"

#include <algorithm>

namespace canaltool {

std::int64_t TimestampMapper::unwrap(std::uint32_t stamp, std::int64_t readMicros) const {
  if (!anchored_) {
    return stamp;
  }
  // The stamps tell the step modulo one wrap period; the host time that passed between the
  // reads tells how many whole periods it also spans.
  std::int64_t step = static_cast<std::uint32_t>(stamp - lastStamp_);
  const std::int64_t unexplained = (readMicros - lastRead_) - step;
  if (unexplained > WRAP_MICROS / 2) {
    step += (unexplained + WRAP_MICROS / 2) / WRAP_MICROS * WRAP_MICROS;
  }
  return unwrapped_ + step;
}

std::int64_t TimestampMapper::toHostMicros(std::uint32_t adapterMicros, std::int64_t hostNowMicros,
                                           const std::function<bool()> &moreQueued) {
  const auto queued = [&] { return moreQueued && moreQueued(); };
  unwrapped_ = unwrap(adapterMicros, hostNowMicros);
  lastStamp_ = adapterMicros;
  lastRead_ = hostNowMicros;
  std::int64_t mapped = anchorHost_ + (unwrapped_ - anchorStamp_);
  const std::int64_t offset = mapped - hostNowMicros;
  if (!anchored_ || offset > DRIFT_BOUND_MICROS || offset < -DRIFT_BOUND_MICROS) {
    anchorHost_ = hostNowMicros;
    anchorStamp_ = unwrapped_;
    mapped = hostNowMicros;
    fromBacklog_ = queued();
    lastResult_ = anchored_ ? std::max(mapped, lastResult_) : mapped;
    anchored_ = true;
    return lastResult_;
  }
  if (offset > 0) {
    const bool behind = queued();
    if (!behind) {
      anchorHost_ -= offset;
      if (!fromBacklog_) { // it arrived after the queue had emptied
        mapped = hostNowMicros;
      }
    }
    fromBacklog_ = behind;
  } else {
    fromBacklog_ = false;
  }
  lastResult_ = std::max(mapped, lastResult_);
  return lastResult_;
}

} // namespace canaltool
