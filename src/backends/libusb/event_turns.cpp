#include "backends/libusb/event_turns.h"

namespace canalusb::libusb_backend {

EventTurns::Presence::Presence(EventTurns &turns, Rank rank) : turns_(turns), rank_(rank) {
  if (rank == Rank::Transfer) {
    turns.transferEntries_.fetch_add(1);
    turns.transfers_.fetch_add(1);
  } else {
    turns.readers_.fetch_add(1);
  }
}

// The count goes down before the readers aside are looked at, and a reader joins them before
// it looks at the count (both sequentially consistent): either the last transfer waiter sees
// the reader, or the reader sees that no transfer waiter is left and takes its turn itself.
EventTurns::Presence::~Presence() {
  if (rank_ != Rank::Transfer) {
    turns_.readers_.fetch_sub(1);
  } else if (turns_.transfers_.fetch_sub(1) == 1 && turns_.asideReaders_.load() != 0) {
    turns_.handOverToReaders();
  }
}

EventTurns::Aside::Aside(EventTurns &turns, HandOver handOver, void *target)
    : turns_(turns), handOver_(handOver), target_(target) {
  const std::lock_guard<std::mutex> lock(turns.asideMutex_);
  next_ = turns.aside_;
  if (next_ != nullptr) {
    next_->previous_ = this;
  }
  turns.aside_ = this;
  turns.asideReaders_.fetch_add(1);
}

EventTurns::Aside::~Aside() {
  const std::lock_guard<std::mutex> lock(turns_.asideMutex_);
  (previous_ != nullptr ? previous_->next_ : turns_.aside_) = next_;
  if (next_ != nullptr) {
    next_->previous_ = previous_;
  }
  turns_.asideReaders_.fetch_sub(1);
}

void EventTurns::handOverToReaders() {
  const std::lock_guard<std::mutex> lock(asideMutex_);
  for (Aside *reader = aside_; reader != nullptr; reader = reader->next_) {
    reader->handOver_(reader->target_);
  }
}

bool EventTurns::outranked(Rank rank) const {
  switch (rank) {
  case Rank::Background:
    return transfers_.load() != 0 || readers_.load() != 0;
  case Rank::Reader:
    return transfers_.load() != 0;
  default:
    return false;
  }
}

// The holder publishes its rank after taking the lock and then looks at the counts; an
// arriving waiter counts itself before it tries the lock and then looks at the rank. With
// both orders sequentially consistent, either the holder sees the waiter and lets go
// without handling, or the waiter sees the holder's rank and interrupts it.
EventTurns::Lock EventTurns::takeLock(Rank rank) {
  if (libusb_try_lock_events(context_) == 0) {
    if (libusb_event_handling_ok(context_) != 0) {
      holder_.store(rank);
      return Lock::Taken;
    }
    // A device is being closed and needs the lock: let go and wait for its round.
    libusb_unlock_events(context_);
    return Lock::Closing;
  }
  const Rank holder = holder_.load();
  if (holder != Rank::None && holder < rank) {
    libusb_interrupt_event_handler(context_);
  }
  return Lock::Held;
}

void EventTurns::handleSlice(uint32_t sliceMs) {
  timeval wait = sliceOf(sliceMs);
  (void)libusb_handle_events_locked(context_, &wait);
}

void EventTurns::releaseLock() {
  holder_.store(Rank::None);
  libusb_unlock_events(context_); // wakes the threads waiting for the round's end
}

bool EventTurns::backgroundTurn(uint32_t sliceMs) {
  if (outranked(Rank::Background) || takeLock(Rank::Background) != Lock::Taken) {
    return false;
  }
  handleLocked(sliceMs, [] { return false; });
  return true;
}

} // namespace canalusb::libusb_backend
