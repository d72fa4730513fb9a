// The manual-reset event: its state, and wake-ups that are never lost.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/event.h"

namespace canalusb::platform {
namespace {

TEST(ManualResetEventTest, MarkSetTellsWhetherTheStateChanged) {
  ManualResetEvent event(false);
  EXPECT_TRUE(event.markSet());
  EXPECT_FALSE(event.markSet()) << "already set";
  EXPECT_TRUE(event.isSet());
  event.reset();
  EXPECT_FALSE(event.isSet());
  EXPECT_EQ(event.wait(0), WaitResult::TimedOut);
  // Marking is enough for a later wait, which reads the state; wakeWaiters matters to threads that
  // are already waiting.
  EXPECT_TRUE(event.markSet());
  EXPECT_EQ(event.wait(0), WaitResult::Signalled);
}

TEST(ManualResetEventTest, WaitUntilAnswersByTheStateAndTheDeadline) {
  using std::chrono::steady_clock;
  ManualResetEvent event(false);
  EXPECT_EQ(event.waitUntil(steady_clock::now() - std::chrono::seconds(1)), WaitResult::TimedOut)
      << "a deadline already passed";
  const auto start = steady_clock::now();
  // The start time is read before the call, so a wait that returned early would show as less than
  // 30 ms.
  EXPECT_EQ(event.waitUntil(start + std::chrono::milliseconds(30)), WaitResult::TimedOut);
  EXPECT_GE(steady_clock::now() - start, std::chrono::milliseconds(30));
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    event.set();
  });
  EXPECT_EQ(event.waitUntil(steady_clock::now() + std::chrono::seconds(10)), WaitResult::Signalled);
  setter.join();
  EXPECT_EQ(event.waitUntil(steady_clock::now() - std::chrono::seconds(1)), WaitResult::Signalled)
      << "set: the deadline does not matter";
}

// A waiter that starts waiting at any moment around the setter's two steps is woken.
TEST(ManualResetEventTest, NoWakeUpIsLostBetweenMarkSetAndWakeWaiters) {
  ManualResetEvent event(false);
  constexpr int ROUNDS = 2000;
  // Carries the handshake between the threads: the setter stores r to begin a round, and the
  // waiter answers -r once its wait has ended and the event is reset. Neither side can run ahead
  // into the next round.
  std::atomic<int> round{0};
  std::atomic<int> timedOut{0};
  std::thread waiter([&] {
    for (int r = 1; r <= ROUNDS; ++r) {
      while (round.load() < r) {
        std::this_thread::yield();
      }
      if (event.wait(2000) != WaitResult::Signalled) {
        // Counted rather than asserted, so the waiter completes its rounds and the setter is not
        // left spinning for an answer.
        ++timedOut;
      }
      // The reset must come before -r is stored; otherwise it could wipe out the next round's
      // markSet.
      event.reset();
      round.store(-r);
    }
  });
  for (int r = 1; r <= ROUNDS; ++r) {
    round.store(r);
    // The delay varies from 0 to 1008 iterations (r = 1 gives 16, r = 64 gives 0), so markSet
    // meets the waiter at different points on its way into the wait. The signal fence keeps the
    // compiler from dropping the empty loop.
    for (int spin = 0; spin < (r % 64) * 16; ++spin) {
      std::atomic_signal_fence(std::memory_order_seq_cst);
    }
    if (event.markSet()) {
      event.wakeWaiters();
    }
    while (round.load() != -r) {
      std::this_thread::yield();
    }
  }
  waiter.join();
  EXPECT_EQ(timedOut.load(), 0);
}

} // namespace
} // namespace canalusb::platform
