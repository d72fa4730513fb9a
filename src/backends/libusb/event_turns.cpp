#include "backends/libusb/event_turns.h"

namespace canalusb::libusb_backend {

EventTurns::Presence::Presence(EventTurns &turns, Rank rank) : turns_(turns), rank_(rank) {
  (rank == Rank::Transfer ? turns.transfers_ : turns.readers_).fetch_add(1);
}

EventTurns::Presence::~Presence() {
  (rank_ == Rank::Transfer ? turns_.transfers_ : turns_.readers_).fetch_sub(1);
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
bool EventTurns::takeLock(Rank rank) {
  if (libusb_try_lock_events(context_) == 0) {
    if (libusb_event_handling_ok(context_) != 0) {
      holder_.store(rank);
      return true;
    }
    // A device is being closed and needs the lock: let go and wait for its round.
    libusb_unlock_events(context_);
    return false;
  }
  const Rank holder = holder_.load();
  if (holder != Rank::None && holder < rank) {
    libusb_interrupt_event_handler(context_);
  }
  return false;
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
  if (outranked(Rank::Background) || !takeLock(Rank::Background)) {
    return false;
  }
  handleLocked(sliceMs, [] { return false; });
  return true;
}

} // namespace canalusb::libusb_backend
