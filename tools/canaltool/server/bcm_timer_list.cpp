/*
 * Keeps a client's timers in two indexes: timers_ finds one by its key, byTime_ orders the same
 * timers by due time. Each change updates both and then calls publish, which copies the earliest
 * time to the attached heap. The heap must outlive the list, whose destructor removes its entry
 * there.
 */
#include "server/bcm_timer_list.h"

#include <algorithm>
#include <vector>

namespace canaltool {

void BcmTimerList::attach(TimerHeap &heap, uint32_t id) {
  detach();
  heap_ = &heap;
  heapId_ = id;
  publish();
}

void BcmTimerList::detach() {
  if (heap_ != nullptr) {
    heap_->remove(heapId_);
    heap_ = nullptr;
  }
}

void BcmTimerList::publish() {
  if (heap_ == nullptr) {
    return;
  }
  if (byTime_.empty()) {
    heap_->remove(heapId_);
  } else {
    heap_->set(heapId_, byTime_.begin()->first);
  }
}

void BcmTimerList::set(uint64_t key, Clock::time_point due, Clock::duration period) {
  const auto [found, added] = timers_.try_emplace(key, Timer{due, period});
  if (!added) {
    // The entry is found by its old due time, so it has to go before the timer is overwritten;
    // otherwise a stale time would stay in byTime_.
    byTime_.erase({found->second.due, key});
    found->second = Timer{due, period};
  }
  byTime_.emplace(due, key);
  publish();
}

void BcmTimerList::remove(uint64_t key) {
  const auto found = timers_.find(key);
  if (found == timers_.end()) {
    return;
  }
  byTime_.erase({found->second.due, key});
  timers_.erase(found);
  publish();
}

void BcmTimerList::clear() {
  timers_.clear();
  byTime_.clear();
  publish();
}

std::optional<BcmTimerList::Clock::time_point> BcmTimerList::nextDue() const {
  if (byTime_.empty()) {
    return std::nullopt;
  }
  return byTime_.begin()->first;
}

size_t BcmTimerList::runDue(Clock::time_point now, const std::function<void(uint64_t key)> &fire,
                            size_t limit) {
  // The keys are copied first because fire may change both indexes, which could invalidate an
  // iterator over them.
  std::vector<uint64_t> due;
  for (auto it = byTime_.begin(); it != byTime_.end() && it->first <= now && due.size() < limit;
       ++it) {
    due.push_back(it->second);
  }
  size_t fired = 0;
  std::sort(due.begin(), due.end());
  for (const uint64_t key : due) {
    const auto found = timers_.find(key);
    if (found == timers_.end() || now < found->second.due) {
      continue; // removed or set anew by an earlier call
    }
    Timer &timer = found->second;
    byTime_.erase({timer.due, key});
    if (timer.period == Clock::duration::zero()) {
      timers_.erase(found);
    } else {
      // With a period of 10, a timer due at 100 and run at 105 is next due at 110. Run at 135, 110
      // has passed too, so it becomes 145.
      timer.due += timer.period;
      if (timer.due <= now) {
        timer.due = now + timer.period;
      }
      byTime_.emplace(timer.due, key);
    }
    ++fired;
    // Called once both indexes are up to date, so fire can set or remove this very timer; found
    // and timer must not be used afterwards.
    fire(key);
  }
  publish();
  return fired;
}

} // namespace canaltool
