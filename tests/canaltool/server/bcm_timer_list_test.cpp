// The timers behind cyclic transmissions, throttled subscriptions and statistics.
#include <gtest/gtest.h>

#include <vector>

#include "server/bcm_timer_list.h"

namespace canaltool {
namespace {

using Clock = BcmTimerList::Clock;
using std::chrono::milliseconds;

// Records the keys in callback order, so a test can check order as well as membership; the count
// runDue returns is dropped here.
std::vector<uint64_t> fired(BcmTimerList &timers, Clock::time_point now) {
  std::vector<uint64_t> keys;
  timers.runDue(now, [&](uint64_t key) { keys.push_back(key); });
  return keys;
}

TEST(BcmTimerListTest, PeriodicAndOneShotTimers) {
  const Clock::time_point t0{};
  BcmTimerList timers;
  timers.set(1, t0 + milliseconds(10), milliseconds(10));
  timers.set(2, t0 + milliseconds(15), Clock::duration::zero());
  EXPECT_EQ(timers.nextDue(), t0 + milliseconds(10));
  EXPECT_TRUE(fired(timers, t0 + milliseconds(9)).empty());
  EXPECT_EQ(fired(timers, t0 + milliseconds(10)), std::vector<uint64_t>{1});
  EXPECT_EQ(timers.nextDue(), t0 + milliseconds(15));
  // Key 1, rescheduled by its run at 10 ms, is due again at 20, and key 2 has been due since 15.
  // Key 1 still comes first, so a run without a budget is not ordered by due time.
  EXPECT_EQ(fired(timers, t0 + milliseconds(20)), (std::vector<uint64_t>{1, 2}));
  EXPECT_FALSE(timers.contains(2)) << "a one-shot timer is gone once fired";
  EXPECT_EQ(timers.nextDue(), t0 + milliseconds(30));
}

TEST(BcmTimerListTest, ALateTimerFiresOnceAndKeepsItsPeriodFromNow) {
  const Clock::time_point t0{};
  BcmTimerList timers;
  timers.set(7, t0 + milliseconds(10), milliseconds(10));
  EXPECT_EQ(fired(timers, t0 + milliseconds(95)), std::vector<uint64_t>{7});
  // Due at 10 ms and run at 95, the timer has missed several periods but calls back once. Its next
  // time is 95 + 10 = 105, not 100, the next multiple of its period.
  EXPECT_EQ(timers.nextDue(), t0 + milliseconds(105));
}

TEST(BcmTimerListTest, ACallbackMayRemoveATimerNotYetFired) {
  const Clock::time_point t0{};
  BcmTimerList timers;
  timers.set(1, t0, milliseconds(5));
  timers.set(2, t0, milliseconds(5));
  std::vector<uint64_t> keys;
  timers.runDue(t0, [&](uint64_t key) {
    keys.push_back(key);
    // Both keys are due at t0, and whichever runs first removes the other. runDue therefore has to
    // notice, in the middle of a run, that a due key has gone.
    timers.remove(key == 1 ? 2 : 1);
  });
  EXPECT_EQ(keys, std::vector<uint64_t>{1});
  EXPECT_FALSE(timers.contains(2));
  timers.clear();
  EXPECT_FALSE(timers.nextDue().has_value());
}

} // namespace
} // namespace canaltool
