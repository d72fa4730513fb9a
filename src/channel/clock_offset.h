// The offset between an adapter's clock and the host's wall clock, as the receive worker sees
// packets arrive (see canalusb_clock.h).
//
// A packet's host arrival time minus its adapter stamp is the offset plus the time the packet
// took to reach the worker; the smallest value over a window of packets is the best estimate.
// Two windows of WINDOW_MICROS each, the last whole one and the current one, keep the estimate
// recent, so that a drifting adapter clock or a host clock that was set is followed within
// two windows. The worker's per-packet cost is a few compares; the published value is one
// atomic, read on any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace canalusb {

class ClockOffset {
public:
  static constexpr int64_t WINDOW_MICROS = 5'000'000;

  // The receive worker, for each packet: the host time it arrived (us since 1970) and the
  // stamp of its last frame.
  void packet(int64_t hostMicros, uint32_t stamp);

  // The estimate, on any thread; false before the first packet.
  bool get(int64_t *offsetMicros) const;

private:
  static constexpr int64_t NONE = INT64_MIN;    // nothing published
  static constexpr int64_t NO_BEST = INT64_MAX; // no packet in the window

  // The receive worker's own state.
  bool started_ = false;
  int64_t lastHost_ = 0;
  uint32_t lastStamp_ = 0;
  int64_t unwrapped_ = 0; // the last stamp, with the wraps counted
  int64_t windowEnd_ = 0;
  int64_t previousBest_ = NO_BEST;
  int64_t currentBest_ = NO_BEST;

  std::atomic<int64_t> published_{NONE};
};

// The host's wall clock in microseconds since 1970-01-01 00:00 UTC.
int64_t wallClockMicros();

// The wall clock at a moment the receive worker has already read on the steady clock: the
// steady time plus the difference of the two clocks, read again every RESAMPLE. So a packet's
// arrival costs no second clock reading (a system call where the clock source offers the vDSO
// nothing, as in many virtual machines); a wall clock that is set shows within RESAMPLE.
class WallClockAt {
public:
  static constexpr std::chrono::seconds RESAMPLE{1};

  int64_t micros(std::chrono::steady_clock::time_point now);

private:
  std::chrono::steady_clock::time_point nextSample_{};
  bool sampled_ = false;
  int64_t wallMinusSteadyMicros_ = 0;
};

} // namespace canalusb
