// The timers of one client: its cyclic transmissions, the ends of its throttle intervals and
// its statistics period, each under a key of the client's choosing.
//
// Kept in key order and in time order, so that setting, removing and finding the next timer
// cost O(log n) whatever their number. When the list is attached to the server's heap, it
// keeps its earliest time there under the client's id.
//
// A periodic timer that falls behind (the server was busy, the machine suspended) fires once
// and is rescheduled from the present, instead of firing a burst to catch up.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "server/timer_heap.h"

namespace canaltool {

class BcmTimerList {
public:
  using Clock = std::chrono::steady_clock;

  BcmTimerList() = default;
  BcmTimerList(const BcmTimerList &) = delete;
  BcmTimerList &operator=(const BcmTimerList &) = delete;
  ~BcmTimerList() { detach(); }

  // From now on the earliest time of this list is kept in heap under id.
  void attach(TimerHeap &heap, uint32_t id);

  // Starts or restarts the timer key: first at due, then every period (none when zero).
  void set(uint64_t key, Clock::time_point due, Clock::duration period);
  void remove(uint64_t key);
  bool contains(uint64_t key) const { return timers_.count(key) != 0; }
  size_t size() const { return timers_.size(); }
  void clear();

  std::optional<Clock::time_point> nextDue() const;
  // Calls fire for the timers due at now, at most limit of them, the earliest first, in
  // the order of their keys; a one-shot timer is gone before its call. fire may set and
  // remove timers. Returns how many fired: the rest stay due for the next call.
  size_t runDue(Clock::time_point now, const std::function<void(uint64_t key)> &fire,
                size_t limit = SIZE_MAX);

private:
  struct Timer {
    Clock::time_point due;
    Clock::duration period;
  };
  void publish();
  void detach();

  std::map<uint64_t, Timer> timers_;
  std::set<std::pair<Clock::time_point, uint64_t>> byTime_;
  TimerHeap *heap_ = nullptr;
  uint32_t heapId_ = 0;
};

} // namespace canaltool
