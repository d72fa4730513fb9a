// Host time for frames stamped by the adapter's 32-bit microsecond clock.
//
// The adapter stamps every received frame with its own clock, which starts at power-up, wraps
// every 2^32 us (71.6 minutes) and runs at a rate of its own. The mapper places those stamps
// in host time, microseconds since the Unix epoch:
//
// - the first frame anchors the mapping: its stamp is taken as the time it was read;
// - later frames are placed from the anchor by their stamps, so frames read late, from a
//   backlog, keep the spacing they arrived with;
// - a wrap is recognised from the stamps, and across a long silence from the host time that
//   passed, so that a gap of several wrap periods is counted whole;
// - a frame read when nothing more was queued arrived at the latest when it was read: one the
//   mapping places later than that shows the anchor frame was read late, and the mapping is
//   moved back. The frame gets its read time, unless it was the last of a backlog: that one
//   keeps its place, so that its spacing from the frames before it stays as it arrived;
// - a frame placed more than DRIFT_BOUND_MICROS from its read time, either way, re-anchors the
//   mapping at that read time (an adapter clock that drifted from the host's, a host clock
//   that was set, an adapter that was reset, a backlog read much later than it arrived);
// - the times never run backwards, even when the host clock does.
//
// The python plugin maps its timestamps by the same rules and bound.
#pragma once

#include <cstdint>
#include <functional>

namespace canaltool {

class TimestampMapper {
public:
  static constexpr std::int64_t WRAP_MICROS = std::int64_t{1} << 32;
  // How far a mapped time may stray from the time the frame was read before the mapping is
  // taken as wrong. Frames read later than this after their arrival get their read time.
  static constexpr std::int64_t DRIFT_BOUND_MICROS = 10'000'000;

  // The host time of a frame stamped adapterMicros and read at hostNowMicros. moreQueued
  // tells whether more frames were queued behind this one; it is called only when the answer
  // matters, and an empty one means none were.
  std::int64_t toHostMicros(std::uint32_t adapterMicros, std::int64_t hostNowMicros,
                            const std::function<bool()> &moreQueued = {});

private:
  std::int64_t unwrap(std::uint32_t stamp, std::int64_t readMicros) const;

  bool anchored_ = false;
  std::int64_t anchorHost_ = 0;  // host time of the anchor frame
  std::int64_t anchorStamp_ = 0; // the anchor frame's stamp, unwrapped
  std::uint32_t lastStamp_ = 0;
  std::int64_t lastRead_ = 0;
  std::int64_t unwrapped_ = 0;
  std::int64_t lastResult_ = 0;
  bool fromBacklog_ = false; // the last frame had others queued behind it
};

} // namespace canaltool
