// Which thread handles the libusb context's events.
//
// A thread that waits for a transfer of its own handles the events itself while it waits, as
// libusb's synchronous calls do: the completion then wakes the thread that waits for it, with
// no hop through another thread. Only one thread at a time can handle them (libusb's event
// lock), so the waiters take turns by rank:
//   - a transfer waiter (a bulk OUT or control transfer) comes first;
//   - a reader of an IN stream whose queue is empty handles the events only while no
//     transfer waiter is inside; otherwise it steps aside and sleeps on its own stream,
//     whose completions the transfer waiter's handling delivers;
//   - the session's event thread handles them only while no waiter of either kind is inside.
// A thread that finds a lower rank handling the events interrupts it; that one lets go of
// the event lock at once. When the last transfer waiter leaves, the readers standing aside
// for it are handed the events at once (a reply to what was just sent must not wait for a
// reader's next look). Every turn is bounded by the slice its caller gives, so a waiter that
// steps aside is never stranded.
#pragma once

#include <libusb.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace canalusb::libusb_backend {

class EventTurns {
public:
  enum class Rank : int { None = 0, Background = 1, Reader = 2, Transfer = 3 };

  // Counts a waiter of the rank while it exists (a reader while it waits for a packet, a
  // transfer waiter until its transfer's callback has run).
  class Presence {
  public:
    Presence(EventTurns &turns, Rank rank);
    Presence(const Presence &) = delete;
    Presence &operator=(const Presence &) = delete;
    ~Presence();

  private:
    EventTurns &turns_;
    Rank rank_;
  };

  explicit EventTurns(libusb_context *context) : context_(context) {}

  libusb_context *context() const { return context_; }

  // A transfer waiter's turn, at most sliceMs: handles the events when no other thread does;
  // otherwise waits until the handling thread's round is over (after which every completion
  // it delivered is visible). Returns at once when done() is true.
  template <class Done> void transferTurn(uint32_t sliceMs, Done done) {
    if (takeLock(Rank::Transfer) == Lock::Taken) {
      handleLocked(sliceMs, done);
      return;
    }
    awaitRound(sliceMs, done);
  }

  // A reader's turn, at most sliceMs: false when it stepped aside (a transfer waiter is
  // inside, or a device is being closed), in which case the caller sleeps on its own stream
  // (see Aside) for at most a reader's step-aside time. When another reader handles the
  // events, it waits for that one's round to end instead, as a transfer waiter does.
  template <class Done> bool readerTurn(uint32_t sliceMs, Done done) {
    if (transfers_.load() != 0) {
      return false;
    }
    switch (takeLock(Rank::Reader)) {
    case Lock::Taken:
      handleLocked(sliceMs, done);
      return true;
    case Lock::Held:
      awaitRound(sliceMs, done);
      return true;
    default:
      return false;
    }
  }

  // A reader standing aside for the transfer waiters, from its construction to its end: the
  // last transfer waiter to leave calls handOver(target), which wakes the reader so that it
  // takes its turn at once. handOver takes the reader's stream lock, so the reader neither
  // holds it while it stands aside or stops, nor runs handOver's target past its lifetime.
  class Aside {
  public:
    using HandOver = void (*)(void *target);
    Aside(EventTurns &turns, HandOver handOver, void *target);
    Aside(const Aside &) = delete;
    Aside &operator=(const Aside &) = delete;
    ~Aside();
    // Whether every transfer waiter left before this reader stood aside: it looks again.
    bool missedHandOver() const { return turns_.transfers_.load() == 0; }

  private:
    friend class EventTurns;
    EventTurns &turns_;
    HandOver handOver_;
    void *target_;
    Aside *next_ = nullptr;
    Aside *previous_ = nullptr;
  };

  // Whether a transfer waiter is inside.
  bool transfersInside() const { return transfers_.load() != 0; }
  // Whether a device is being closed, which needs the event lock (readers then stand aside).
  bool deviceClosing() const { return libusb_event_handling_ok(context_) == 0; }
  // How many transfer waiters have come in so far: a reader that finds it changed between two
  // looks knows that transfers are still coming, even when none is inside at the moment.
  uint64_t transferEntries() const { return transferEntries_.load(); }

  // The event thread's turn, at most sliceMs; false when a waiter is inside or handles the
  // events, in which case the event thread stays out of their way for a while.
  bool backgroundTurn(uint32_t sliceMs);

  // The longest turn a waiter takes at once: how late it notices a change that no event
  // reports.
  static constexpr uint32_t LONGEST_TURN_MS = 100;
  // A limited wait's first turn, taken before the clock is read: how much later than its
  // time-out a wait may end.
  static constexpr uint32_t FIRST_TURN_MS = 10;

  // The turns of a wait of timeoutMs (0: without limit). The first reads no clock, so a wait
  // that ends inside it, as most do, costs no clock reading (a system call where the clock
  // source offers the vDSO nothing); the deadline counts from its end.
  class Deadline {
  public:
    explicit Deadline(uint32_t timeoutMs) : timeoutMs_(timeoutMs) {}
    // The next turn's length in milliseconds; 0 once the time is up.
    uint32_t nextTurn() {
      if (timeoutMs_ == 0) {
        return LONGEST_TURN_MS;
      }
      if (first_) {
        first_ = false;
        return timeoutMs_ < FIRST_TURN_MS ? timeoutMs_ : FIRST_TURN_MS;
      }
      const auto now = std::chrono::steady_clock::now();
      if (!started_) {
        started_ = true;
        deadline_ = now + std::chrono::milliseconds(timeoutMs_);
      }
      if (now >= deadline_) {
        return 0;
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - now).count();
      return left < LONGEST_TURN_MS ? static_cast<uint32_t>(left) : LONGEST_TURN_MS;
    }

  private:
    uint32_t timeoutMs_;
    bool first_ = true;
    bool started_ = false;
    std::chrono::steady_clock::time_point deadline_{};
  };

  // How long a reader that stands aside while transfers come in a row sleeps before it looks
  // again. While they go on it looks at the longest spacing; a look that finds none inside
  // comes again soon, and the row is over when no transfer came in between. So the first
  // packet after a row waits at most about the sum of the two.
  static constexpr uint32_t READER_ASIDE_FIRST_MS = 1;
  static constexpr uint32_t READER_ASIDE_LONGEST_MS = 8;

private:
  // Wakes the readers standing aside; the last transfer waiter calls it on leaving.
  void handOverToReaders();
  enum class Lock { Taken, Held, Closing };
  // Takes libusb's event lock for a thread of the rank; when a lower rank holds it, asks that
  // one to let go. Taken: held, and events safe to handle; Held: another thread has it;
  // Closing: let go again, since a device being closed needs it.
  Lock takeLock(Rank rank);
  // Whether a thread of the rank, holding the event lock, should let go of it unused.
  bool outranked(Rank rank) const;
  void handleSlice(uint32_t sliceMs);
  void releaseLock();

  template <class Done> void handleLocked(uint32_t sliceMs, Done done) {
    if (!done() && !outranked(holder_.load())) {
      handleSlice(sliceMs);
    }
    releaseLock();
  }

  // Waits, at most sliceMs, until the thread handling the events ends its round; libusb wakes
  // every such waiter then. done() is read under libusb's waiter lock, and completions happen
  // before the round ends, so none is missed.
  template <class Done> void awaitRound(uint32_t sliceMs, Done done) {
    libusb_lock_event_waiters(context_);
    if (!done() && libusb_event_handler_active(context_) != 0) {
      timeval wait = sliceOf(sliceMs);
      (void)libusb_wait_for_event(context_, &wait);
    }
    libusb_unlock_event_waiters(context_);
  }

  static timeval sliceOf(uint32_t sliceMs) {
    return timeval{static_cast<time_t>(sliceMs / 1000),
                   static_cast<suseconds_t>(sliceMs % 1000) * 1000};
  }

  libusb_context *context_;
  std::atomic<int> transfers_{0}; // transfer waiters inside
  std::atomic<uint64_t> transferEntries_{0};
  std::atomic<int> readers_{0}; // readers inside
  std::atomic<Rank> holder_{Rank::None};
  // The readers standing aside. The list's lock comes before any stream's lock; a reader
  // joins and leaves the list without its stream's lock.
  std::atomic<int> asideReaders_{0};
  std::mutex asideMutex_;
  Aside *aside_ = nullptr; // guarded by asideMutex_
};

} // namespace canalusb::libusb_backend
