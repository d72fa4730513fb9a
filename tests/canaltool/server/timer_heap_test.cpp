// The heap of every client's earliest timer, and the client timer lists that keep their
// earliest time in it.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "server/bcm_timer_list.h"
#include "server/timer_heap.h"

namespace canaltool {
namespace {

using Clock = TimerHeap::Clock;
using std::chrono::milliseconds;

// Random moves, removals and re-insertions against a plain map of the same times: the heap
// must always name the earliest and keep every id it holds.
TEST(TimerHeapTest, AgreesWithAPlainMapThroughRandomChanges) {
  const Clock::time_point t0{};
  std::mt19937 random(12345);
  TimerHeap heap;
  std::map<uint32_t, Clock::time_point> expected;
  for (int step = 0; step < 20000; ++step) {
    const uint32_t id = random() % 64;
    if (random() % 3 == 0) {
      heap.remove(id);
      expected.erase(id);
    } else {
      const auto due = t0 + milliseconds(random() % 1000);
      heap.set(id, due);
      expected[id] = due;
    }
    ASSERT_EQ(heap.size(), expected.size());
    if (expected.empty()) {
      ASSERT_FALSE(heap.nextDue().has_value());
      continue;
    }
    auto earliest = expected.begin()->second;
    for (const auto &[key, due] : expected) {
      earliest = std::min(earliest, due);
    }
    ASSERT_EQ(heap.nextDue(), earliest) << "step " << step;
    const auto due = heap.due(earliest);
    ASSERT_TRUE(due.has_value());
    ASSERT_EQ(expected.at(*due), earliest);
    ASSERT_FALSE(heap.due(earliest - milliseconds(1)).has_value());
  }
}

TEST(TimerHeapTest, ListsKeepTheirEarliestTimeInTheHeap) {
  const Clock::time_point t0{};
  TimerHeap heap;
  BcmTimerList first;
  BcmTimerList second;
  first.attach(heap, 0);
  second.attach(heap, 1);
  EXPECT_EQ(heap.size(), 0u) << "an empty list is not in the heap";
  first.set(10, t0 + milliseconds(30), milliseconds(30));
  second.set(20, t0 + milliseconds(20), Clock::duration::zero());
  first.set(11, t0 + milliseconds(50), Clock::duration::zero());
  EXPECT_EQ(heap.nextDue(), t0 + milliseconds(20));
  EXPECT_EQ(heap.due(t0 + milliseconds(25)), 1u);

  second.runDue(t0 + milliseconds(25), [](uint64_t) {});
  EXPECT_FALSE(heap.contains(1)) << "its one timer fired";
  EXPECT_EQ(heap.nextDue(), t0 + milliseconds(30));

  first.remove(10);
  EXPECT_EQ(heap.nextDue(), t0 + milliseconds(50));
  first.runDue(t0 + milliseconds(50), [&](uint64_t key) {
    EXPECT_EQ(key, 11u);
    first.set(12, t0 + milliseconds(70), Clock::duration::zero()); // set while it runs
  });
  EXPECT_EQ(heap.nextDue(), t0 + milliseconds(70));
  {
    BcmTimerList gone;
    gone.attach(heap, 2);
    gone.set(1, t0, milliseconds(1));
    EXPECT_EQ(heap.due(t0), 2u);
  }
  EXPECT_FALSE(heap.contains(2)) << "a list leaves the heap with its client";
  first.clear();
  EXPECT_EQ(heap.size(), 0u);
}

// What a round's budget leaves stays due, and the earliest go first, so that no timer is
// starved by ones that fall due again and again.
TEST(TimerHeapTest, ABudgetRunsTheEarliestDueTimersAndLeavesTheRestDue) {
  const Clock::time_point t0{};
  BcmTimerList timers;
  timers.set(1, t0 + milliseconds(30), milliseconds(1));
  timers.set(2, t0 + milliseconds(10), milliseconds(1));
  timers.set(3, t0 + milliseconds(20), milliseconds(1));
  const auto now = t0 + milliseconds(40);
  std::vector<uint64_t> keys;
  const auto record = [&](uint64_t key) { keys.push_back(key); };
  EXPECT_EQ(timers.runDue(now, record, 2), 2u);
  EXPECT_EQ(keys, (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(timers.nextDue(), t0 + milliseconds(30)) << "the one left is still due";
  keys.clear();
  EXPECT_EQ(timers.runDue(now, record, 2), 1u);
  EXPECT_EQ(keys, std::vector<uint64_t>{1});
  EXPECT_EQ(timers.runDue(now, record, 2), 0u);
}

} // namespace
} // namespace canaltool
