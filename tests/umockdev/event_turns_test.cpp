// The hand-over of the context's events from the last transfer waiter to the readers standing
// aside for it: a reader that stood aside is woken when the last transfer waiter leaves, never
// earlier, never lost, and only while it stands aside. None of this touches the context.
#include "backends/libusb/event_turns.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace canalusb::libusb_backend {
namespace {

using Rank = EventTurns::Rank;

void count(void *target) {
  ++*static_cast<int *>(target);
}

TEST(EventTurnsHandOver, TheLastTransferWaiterLeavingWakesEveryReaderAside) {
  EventTurns turns(nullptr);
  int first = 0;
  int second = 0;
  int third = 0;
  std::optional<EventTurns::Presence> outer(std::in_place, turns, Rank::Transfer);
  std::optional<EventTurns::Presence> inner(std::in_place, turns, Rank::Transfer);
  const EventTurns::Aside a(turns, count, &first);
  std::optional<EventTurns::Aside> b(std::in_place, turns, count, &second);
  const EventTurns::Aside c(turns, count, &third);
  EXPECT_FALSE(a.missedHandOver());
  const EventTurns::Presence reader(turns, Rank::Reader); // readers hand nothing over
  inner.reset();
  EXPECT_EQ(first + second + third, 0) << "a transfer waiter is still inside";
  b.reset(); // leaves from the middle of the readers aside
  outer.reset();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
  EXPECT_EQ(third, 1);
  EXPECT_TRUE(a.missedHandOver());
  { const EventTurns::Presence again(turns, Rank::Transfer); }
  EXPECT_EQ(first, 2);
}

TEST(EventTurnsHandOver, NoReaderAsideNoHandOver) {
  EventTurns turns(nullptr);
  int handed = 0;
  { const EventTurns::Aside gone(turns, count, &handed); }
  { const EventTurns::Presence transfer(turns, Rank::Transfer); }
  EXPECT_EQ(handed, 0);
}

// A reader standing aside while the transfer waiter leaves, again and again at once: it
// either sees that it missed the hand-over or is handed the events; a lost wake-up leaves it
// waiting for the generous limit.
struct Stream {
  std::mutex mutex;
  std::condition_variable changed;
  bool handedOver = false;
};

void wake(void *target) {
  auto *stream = static_cast<Stream *>(target);
  {
    const std::lock_guard<std::mutex> lock(stream->mutex);
    stream->handedOver = true;
  }
  stream->changed.notify_all();
}

TEST(EventTurnsHandOver, NoHandOverIsLostWhileReadersStandAsideAsTransfersEnd) {
  EventTurns turns(nullptr);
  constexpr int ROUNDS = 2000;
  std::mutex roundMutex;
  std::condition_variable roundChanged;
  int round = 0;    // the transfer waiter of this round is inside
  int finished = 0; // the rounds the reader is done with
  int lost = 0;
  std::thread reader([&] {
    Stream stream;
    for (int seen = 1; seen <= ROUNDS; ++seen) {
      {
        std::unique_lock<std::mutex> lock(roundMutex);
        roundChanged.wait(lock, [&] { return round >= seen; });
      }
      const EventTurns::Aside aside(turns, wake, &stream);
      std::unique_lock<std::mutex> lock(stream.mutex);
      if (!aside.missedHandOver() && !stream.changed.wait_for(lock, std::chrono::seconds(10),
                                                              [&] { return stream.handedOver; })) {
        ++lost;
      }
      stream.handedOver = false;
      lock.unlock();
      {
        const std::lock_guard<std::mutex> roundLock(roundMutex);
        finished = seen;
      }
      roundChanged.notify_all();
    }
  });
  for (int next = 1; next <= ROUNDS; ++next) {
    {
      std::unique_lock<std::mutex> lock(roundMutex);
      roundChanged.wait(lock, [&] { return finished == next - 1; });
    }
    const EventTurns::Presence transfer(turns, Rank::Transfer);
    {
      const std::lock_guard<std::mutex> lock(roundMutex);
      round = next;
    }
    roundChanged.notify_all();
    if (next % 2 == 0) {
      std::this_thread::yield();
    }
  }
  reader.join();
  EXPECT_EQ(lost, 0);
}

} // namespace
} // namespace canalusb::libusb_backend
