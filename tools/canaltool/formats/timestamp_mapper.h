// Host time for frames stamped by the adapter's 32-bit microsecond clock.
//
// The adapter stamps every received frame with its own clock, which starts at power-up, wraps
// every 2^32 us (71.6 minutes) and runs at a rate of its own. A frame's host time, in
// microseconds since the Unix epoch, is its stamp plus the offset between the two clocks,
// taken modulo the wrap period:
//
// - the offset is measured where frames arrive: canalusb's drivers keep it per channel from
//   the packets their receive worker sees (canalusbGetClockOffset). With another CANAL driver
//   the mapper estimates it from the frames as it reads them: the smallest read time minus
//   stamp, exact once a frame is read as it arrives;
// - of the times stamp + offset + k * 2^32 us, a frame gets the latest that is not after the
//   moment it was read: a backlog read late keeps its place and the adapter's spacing,
//   through wraps and silences of any length;
// - the offset is renewed over windows of WINDOW_MICROS, so that a drifting adapter clock, a
//   reset adapter or a host clock that was set misplaces frames for DRIFT_BOUND_MICROS at most;
// - the times do not run backwards, unless the host clock does: a frame is never stamped after
//   it was read.
//
// The python plugin maps its timestamps by the same rules; tests/timestamps/scenarios.txt
// holds the scenarios both are tested with.
#pragma once

#include <cstdint>
#include <optional>

namespace canaltool {

// The offset as reads show it: the smallest read time minus stamp over the last two windows,
// with the stamps' wraps counted, as canalusb's drivers keep it from arrivals.
class ClockOffsetEstimate {
public:
  // Counts a frame stamped `stamp` read at readMicros; the offset in us as it now is.
  std::int64_t observe(std::int64_t readMicros, std::uint32_t stamp);

private:
  static constexpr std::int64_t NONE = INT64_MAX;
  bool started_ = false;
  std::int64_t lastRead_ = 0;
  std::uint32_t lastStamp_ = 0;
  std::int64_t unwrapped_ = 0;
  std::int64_t windowEnd_ = 0;
  std::int64_t previous_ = NONE;
  std::int64_t current_ = NONE;
};

class TimestampMapper {
public:
  static constexpr std::int64_t WRAP_MICROS = std::int64_t{1} << 32;
  static constexpr std::int64_t WINDOW_MICROS = 5'000'000;
  // The longest an offset outlives a change of either clock: two windows.
  static constexpr std::int64_t DRIFT_BOUND_MICROS = 2 * WINDOW_MICROS;

  // The host time of a frame stamped adapterMicros and taken from the driver at readMicros.
  // driverOffset is the channel's offset as canalusbGetClockOffset gives it; without one the
  // mapper's own estimate serves.
  std::int64_t toHostMicros(std::uint32_t adapterMicros, std::int64_t readMicros,
                            std::optional<std::int64_t> driverOffset);

private:
  ClockOffsetEstimate estimate_;
  std::int64_t last_ = INT64_MIN;
};

} // namespace canaltool
