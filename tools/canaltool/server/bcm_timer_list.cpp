#include "server/bcm_timer_list.h"

#include <vector>

namespace canaltool {

void BcmTimerList::set(uint64_t key, Clock::time_point due, Clock::duration period) {
  timers_[key] = Timer{due, period};
}

void BcmTimerList::remove(uint64_t key) {
  timers_.erase(key);
}

std::optional<BcmTimerList::Clock::time_point> BcmTimerList::nextDue() const {
  std::optional<Clock::time_point> next;
  for (const auto &[key, timer] : timers_) {
    if (!next || timer.due < *next) {
      next = timer.due;
    }
  }
  return next;
}

void BcmTimerList::runDue(Clock::time_point now, const std::function<void(uint64_t key)> &fire) {
  std::vector<uint64_t> due;
  for (auto &[key, timer] : timers_) {
    if (timer.due <= now) {
      due.push_back(key);
    }
  }
  for (const uint64_t key : due) {
    const auto found = timers_.find(key);
    if (found == timers_.end()) {
      continue; // removed by an earlier call
    }
    Timer &timer = found->second;
    if (timer.period == Clock::duration::zero()) {
      timers_.erase(found);
    } else {
      timer.due += timer.period;
      if (timer.due <= now) {
        timer.due = now + timer.period;
      }
    }
    fire(key);
  }
}

} // namespace canaltool
