// The timers of one client: its cyclic transmissions, the ends of its throttle intervals and
// its statistics period, each under a key of the client's choosing.
//
// A periodic timer that falls behind (the server was busy, the machine suspended) fires once
// and is rescheduled from the present, instead of firing a burst to catch up.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>

namespace canaltool {

class BcmTimerList {
public:
  using Clock = std::chrono::steady_clock;

  // Starts or restarts the timer key: first at due, then every period (none when zero).
  void set(uint64_t key, Clock::time_point due, Clock::duration period);
  void remove(uint64_t key);
  bool contains(uint64_t key) const { return timers_.count(key) != 0; }
  void clear() { timers_.clear(); }

  std::optional<Clock::time_point> nextDue() const;
  // Calls fire for every timer due at now; a one-shot timer is gone before its call. fire
  // may set and remove timers.
  void runDue(Clock::time_point now, const std::function<void(uint64_t key)> &fire);

private:
  struct Timer {
    Clock::time_point due;
    Clock::duration period;
  };
  std::map<uint64_t, Timer> timers_;
};

} // namespace canaltool
