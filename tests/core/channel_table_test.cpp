/*
 * Drives a table that hands out numeric handles for channels and checks which handles are issued,
 * found, closed and reused. A channel enters by add, or by reserve followed by publish; get then
 * yields a pin that keeps the channel whole while it is held. It leaves by remove, or by
 * takeForClose followed by release, and both ways wait for outstanding pins. Each test has its own
 * table from the fixture, and the tests of waiting use further threads because a blocked call can
 * be observed only from outside it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "api/channel_table.h"
#include "channel/channel.h"

namespace canalusb {
namespace {

class ChannelTableTest : public ::testing::Test {
protected:
  Channel *newChannel() { return new Channel(defaultUsbPlatform()); }
  // Empties the table before the member itself is destroyed, so a test may leave channels in it.
  // Free slots do no harm because remove ignores them, but a pin still held at this point would
  // make remove wait.
  ~ChannelTableTest() override {
    for (int32_t h = CHANNEL_HANDLE_BASE; h < CHANNEL_HANDLE_BASE + MAX_CHANNELS; ++h) {
      table.remove(h);
    }
  }
  ChannelTable table;
};

TEST_F(ChannelTableTest, IssuesHandlesFromTheLowestFreeSlotUntilFull) {
  for (int32_t i = 0; i < MAX_CHANNELS; ++i) {
    EXPECT_EQ(table.add(newChannel()), CHANNEL_HANDLE_BASE + i);
  }
  // A full table answers 0 and does not take ownership, so the extra channel stays with a
  // unique_ptr that deletes it.
  auto extra = std::unique_ptr<Channel>(newChannel());
  EXPECT_EQ(table.add(extra.get()), 0);
  EXPECT_TRUE(table.get(1808));
}

TEST_F(ChannelTableTest, ReusesAFreedSlotBeforeHigherOnes) {
  for (int32_t i = 0; i < 10; ++i) {
    table.add(newChannel());
  }
  // Ten adds take 1681 to 1690. Freeing 1683 leaves a gap that the next add fills, and the add
  // after that goes on to 1691.
  table.remove(1683);
  EXPECT_FALSE(table.get(1683));
  EXPECT_EQ(table.add(newChannel()), 1683);
  EXPECT_EQ(table.add(newChannel()), 1691);
}

TEST_F(ChannelTableTest, LooksUpNothingOutsideTheRangeOrInAFreeSlot) {
  table.add(newChannel());
  // 1680 and 1809 lie just outside the valid range of 1681 to 1808, while 1682 is inside it but
  // free.
  for (int32_t handle : {0, -1, 1680, 1809, 1682, INT32_MIN, INT32_MAX}) {
    EXPECT_FALSE(table.get(handle)) << handle;
  }
  EXPECT_TRUE(table.get(1681));
}

TEST_F(ChannelTableTest, RemoveOutOfRangeDoesNotWaitForTheSlotMutex) {
  // With the mutex held here, a remove that tried to lock it would block, so finishing shows that
  // the range is tested first.
  platform::MutexLock held(table.slotMutex);
  auto done = std::async(std::launch::async, [this] {
    table.remove(1680);
    table.remove(1809);
    table.remove(0);
  });
  EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST_F(ChannelTableTest, RemoveOfAFreeSlotChangesNothing) {
  table.add(newChannel());
  table.remove(1682);
  EXPECT_TRUE(table.get(1681));
  EXPECT_EQ(table.add(newChannel()), 1682);
}

TEST_F(ChannelTableTest, RemoveWaitsUntilPinnedCallsHaveLeft) {
  const int32_t handle = table.add(newChannel());
  ChannelPin pin = table.get(handle);
  ASSERT_TRUE(pin);
  std::atomic<bool> removed{false};
  std::thread remover([&] {
    table.remove(handle);
    removed = true;
  });
  // Gives the remover time to take the handle out of sight and start waiting for the pin.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(removed.load());
  // The channel is still whole while pinned.
  EXPECT_EQ(pin->dataAvailable(), 0u);
  EXPECT_FALSE(table.get(handle)) << "a removed handle names no channel any more";
  pin.release();
  remover.join();
  EXPECT_TRUE(removed.load());
}

TEST_F(ChannelTableTest, AReservedChannelCanNeitherBeCalledNorClosedUntilPublished) {
  const int32_t handle = table.reserve(newChannel());
  ASSERT_EQ(handle, CHANNEL_HANDLE_BASE);
  EXPECT_FALSE(table.get(handle)) << "an open in progress is out of sight";
  EXPECT_EQ(table.takeForClose(handle), nullptr) << "a stale handle's close cannot meet it";
  EXPECT_EQ(table.add(newChannel()), CHANNEL_HANDLE_BASE + 1) << "the slot is occupied";
  table.publish(handle);
  EXPECT_TRUE(table.get(handle));
}

TEST_F(ChannelTableTest, OnlyOneOfConcurrentClosersTakesTheChannel) {
  constexpr int ROUNDS = 200;
  constexpr int CLOSERS = 4;
  for (int round = 0; round < ROUNDS; ++round) {
    const int32_t handle = table.add(newChannel());
    std::atomic<int> taken{0};
    std::vector<std::thread> closers;
    for (int i = 0; i < CLOSERS; ++i) {
      closers.emplace_back([&] {
        // One caller gets the channel and the others get nullptr; only the winner may go on to
        // release the slot.
        if (table.takeForClose(handle) != nullptr) {
          ++taken;
          table.release(handle);
        }
      });
    }
    for (std::thread &t : closers) {
      t.join();
    }
    ASSERT_EQ(taken.load(), 1) << "round " << round;
    ASSERT_FALSE(table.get(handle));
  }
}

TEST_F(ChannelTableTest, ReleaseWaitsForPinsWithoutBlockingOtherSlots) {
  const int32_t handle = table.add(newChannel());
  ChannelPin pin = table.get(handle);
  ASSERT_NE(table.takeForClose(handle), nullptr);
  auto releasing = std::async(std::launch::async, [&] { table.release(handle); });
  // While the release waits for the pin, other opens and closes go on.
  auto other = std::async(std::launch::async, [&] {
    const int32_t second = table.add(newChannel());
    table.remove(second);
    return second;
  });
  ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(other.get(), handle + 1) << "the closing channel's slot stays occupied";
  // The other task has already finished its add and remove, so what still holds the release back
  // is the pin.
  EXPECT_EQ(releasing.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  pin.release();
  EXPECT_EQ(releasing.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(table.add(newChannel()), handle) << "freed once its channel is gone";
}

} // namespace
} // namespace canalusb
