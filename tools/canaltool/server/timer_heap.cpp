/*
 * Orders timers in a binary min-heap held in a vector, the earliest at index 0. A second vector
 * maps each id to its heap index, so set and remove reach an entry without a search. Sifts move
 * entries through place, which updates both vectors together.
 */
#include "server/timer_heap.h"

namespace canaltool {

void TimerHeap::place(size_t index, Entry entry) {
  position_[entry.id] = index;
  heap_[index] = entry;
}

void TimerHeap::siftUp(size_t index) {
  const Entry entry = heap_[index];
  while (index > 0) {
    const size_t parent = (index - 1) / 2;
    if (!(entry.due < heap_[parent].due)) {
      break;
    }
    place(index, heap_[parent]);
    index = parent;
  }
  place(index, entry);
}

void TimerHeap::siftDown(size_t index) {
  const Entry entry = heap_[index];
  const size_t count = heap_.size();
  for (;;) {
    size_t child = 2 * index + 1;
    if (child >= count) {
      break;
    }
    // The earlier child must rise, or it would end up below a later sibling.
    if (child + 1 < count && heap_[child + 1].due < heap_[child].due) {
      ++child;
    }
    if (!(heap_[child].due < entry.due)) {
      break;
    }
    place(index, heap_[child]);
    index = child;
  }
  place(index, entry);
}

void TimerHeap::set(uint32_t id, Clock::time_point due) {
  if (id >= position_.size()) {
    position_.resize(id + 1, NONE);
  }
  size_t index = position_[id];
  if (index == NONE) {
    index = heap_.size();
    heap_.push_back({due, id});
    position_[id] = index;
    siftUp(index);
    return;
  }
  const Clock::time_point before = heap_[index].due;
  heap_[index].due = due;
  if (due < before) {
    siftUp(index);
  } else {
    siftDown(index);
  }
}

void TimerHeap::remove(uint32_t id) {
  if (!contains(id)) {
    return;
  }
  const size_t index = position_[id];
  position_[id] = NONE;
  const Entry last = heap_.back();
  heap_.pop_back();
  if (index == heap_.size()) {
    return; // it was the last one
  }
  // The last entry may come from another branch, so it can be earlier than its new parent. With
  // dues 1, 10, 2, 11, 12, 3, removing 11 puts 3 under 10 and it rises. siftDown therefore looks
  // its index up again.
  place(index, last);
  siftUp(index);
  siftDown(position_[last.id]);
}

std::optional<TimerHeap::Clock::time_point> TimerHeap::nextDue() const {
  if (heap_.empty()) {
    return std::nullopt;
  }
  return heap_.front().due;
}

std::optional<uint32_t> TimerHeap::due(Clock::time_point now) const {
  if (heap_.empty() || now < heap_.front().due) {
    return std::nullopt;
  }
  return heap_.front().id;
}

} // namespace canaltool
