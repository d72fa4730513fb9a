// The earliest timer of every client, in one binary min-heap: the server finds the next
// time to wake and the clients due in O(1), and moves a client's time in O(log clients).
// Ids are small numbers the caller hands out (client slots); each is in the heap once at
// most.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace canaltool {

class TimerHeap {
public:
  using Clock = std::chrono::steady_clock;

  // Puts id in the heap at due, or moves it there.
  void set(uint32_t id, Clock::time_point due);
  void remove(uint32_t id);
  bool contains(uint32_t id) const { return id < position_.size() && position_[id] != NONE; }
  size_t size() const { return heap_.size(); }

  std::optional<Clock::time_point> nextDue() const;
  // The id of the earliest time when it is due at now; it stays in the heap.
  std::optional<uint32_t> due(Clock::time_point now) const;

private:
  static constexpr size_t NONE = SIZE_MAX;
  struct Entry {
    Clock::time_point due;
    uint32_t id;
  };

  void place(size_t index, Entry entry);
  void siftUp(size_t index);
  void siftDown(size_t index);

  std::vector<Entry> heap_;
  std::vector<size_t> position_; // by id: where it is in heap_, or NONE
};

} // namespace canaltool
