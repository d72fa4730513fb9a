// The bulk workers against a scripted platform: packets in, packets out, failures.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <future>
#include <thread>
#include <vector>

#include "channel/channel.h"
#include "channel/worker_support.h"
#include "channel/workers.h"
#include "fake_adapter_channel.h"
#include "fake_usb_platform.h"
#include "usb/frame_codec.h"

namespace canalusb {
namespace {

using namespace std::chrono_literals;
using testing::FakeUsbPlatform;

// Encodes one otherwise zero message per id and joins the frames in argument order, 18 bytes each,
// so {1, 2, 3} gives 54 bytes. The tests use it both to script what the adapter delivers and to
// compare with what the transmitter wrote.
std::vector<uint8_t> packetOfIds(std::initializer_list<uint32_t> ids) {
  std::vector<uint8_t> bytes;
  for (uint32_t id : ids) {
    canalMsg m{};
    m.id = id;
    uint8_t frame[FRAME_SIZE];
    encodeFrame(m, frame);
    bytes.insert(bytes.end(), frame, frame + FRAME_SIZE);
  }
  return bytes;
}

// The run flags are set here but no thread is started, so a test can queue packets, failures or
// messages first and then start the worker it needs.
class WorkersTest : public ::testing::Test {
protected:
  WorkersTest() : channel(fake) {
    testing::attachToFakeAdapter(fake, channel);
    channel.rxRun = true;
    channel.txRun = true;
  }
  // The flags are cleared first, then the arrival event is set so that a transmitter asleep on an
  // empty queue wakes and sees its flag. Both joins must end before the channel and the fake are
  // destroyed, since the workers use them. The joins also run for a thread that a test never
  // started or has joined itself.
  ~WorkersTest() override {
    channel.rxRun = false;
    channel.txRun = false;
    channel.txQueue.arrival().set();
    channel.rxThread.join();
    channel.txThread.join();
  }
  void startReceiver() { ASSERT_TRUE(channel.rxThread.start(&receiveWorker, &channel, false)); }
  void startTransmitter() { ASSERT_TRUE(channel.txThread.start(&transmitWorker, &channel, false)); }
  void sendIds(std::initializer_list<uint32_t> ids) {
    for (uint32_t id : ids) {
      canalMsg m{};
      m.id = id;
      ASSERT_EQ(channel.send(&m), 0);
    }
  }
  // Collects ids in arrival order. Result 8, a wake-up that found the queue empty, is tried again;
  // another failure, such as 2000 ms without a frame, ends the loop, so a lost frame shows as a
  // short list and not as a hang.
  std::vector<uint32_t> receiveAll(size_t expected) {
    std::vector<uint32_t> ids;
    canalMsg m;
    while (ids.size() < expected) {
      const int32_t result = channel.blockingReceive(&m, 2000);
      if (result == 0) {
        ids.push_back(m.id);
      } else if (result != 8) {
        break;
      }
    }
    return ids;
  }

  FakeUsbPlatform fake;
  Channel channel;
};

// The receive worker adds this to its threshold for a read that did not wait: a reading that
// stood for "unknown" (no pair measured) would take every read for one.
TEST(ClockReadingCostTest, IsAMeasuredReadingOfTheClock) {
  const auto cost = clockReadingCost();
  EXPECT_GE(cost.count(), 0);
  EXPECT_LT(cost, 1ms);
}

TEST_F(WorkersTest, SetsBothPipePoliciesOnItsPipe) {
  startReceiver();
  startTransmitter();
  std::this_thread::sleep_for(100ms);
  int timeouts = 0;
  int rawIo = 0;
  for (const auto &p : fake.pipePolicies()) {
    if (p.policy == PIPE_POLICY_TRANSFER_TIMEOUT) {
      ++timeouts;
      uint32_t value = 0;
      // The size is asserted first because the next step copies four bytes out of the stored
      // value.
      ASSERT_EQ(p.value.size(), 4u);
      std::memcpy(&value, p.value.data(), 4);
      EXPECT_EQ(value, 500u);
    } else if (p.policy == PIPE_POLICY_RAW_IO) {
      ++rawIo;
      EXPECT_TRUE(p.value.empty());
    }
  }
  EXPECT_EQ(timeouts, 2);
  EXPECT_EQ(rawIo, 2);
}

TEST_F(WorkersTest, ReceivesFramesInPacketOrderAndIgnoresOddLengths) {
  // None of these lengths is a whole, non-zero number of 18-byte frames: 17 and 19 miss one frame
  // by a byte, and 64 is three frames and 10 bytes. Had the worker decoded frames from them,
  // foreign ids would come before the 1 expected below.
  for (size_t junk : {0u, 17u, 19u, 64u}) {
    fake.queueReadPacket(std::vector<uint8_t>(junk, 0x55));
  }
  fake.queueReadPacket(packetOfIds({1, 2}));
  fake.queueReadPacket(packetOfIds({3}));
  fake.queueReadPacket(packetOfIds({4, 5, 6}));
  startReceiver();
  EXPECT_EQ(receiveAll(6), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
  // Nothing more: a time-out, or 8 when the worker set the event after the last frame
  // had already been taken.
  canalMsg m;
  const int32_t more = channel.blockingReceive(&m, 100);
  EXPECT_TRUE(more == 32 || more == 8) << more;
}

TEST_F(WorkersTest, ASingleReceiverNeverFindsTheEventSetOverAnEmptyQueue) {
  constexpr uint32_t total = 20000;
  startReceiver();
  std::thread adapter([this] {
    for (uint32_t i = 0; i < total; ++i) {
      fake.queueReadPacket(packetOfIds({i}));
    }
  });
  uint32_t received = 0;
  uint32_t staleEvents = 0;
  canalMsg m;
  while (received < total) {
    const int32_t result = channel.blockingReceive(&m, 2000);
    if (result == 8) {
      ++staleEvents;
    } else {
      ASSERT_EQ(result, 0);
      // The comparison also advances the expected id, so a lost, repeated or reordered frame fails
      // at once.
      ASSERT_EQ(m.id, received++);
    }
  }
  adapter.join();
  EXPECT_EQ(staleEvents, 0u);
}

TEST_F(WorkersTest, ASleepingReceiverWakesToTheWholePacket) {
  // Woken at the first frame, the receiver would often find the rest of the packet not yet
  // queued, and wake again for each of them. The pause lets the receiver fall asleep first.
  startReceiver();
  for (uint32_t round = 0; round < 20; ++round) {
    auto adapter = std::async(std::launch::async, [this, round] {
      std::this_thread::sleep_for(20ms);
      fake.queueReadPacket(packetOfIds({3 * round, 3 * round + 1, 3 * round + 2}));
    });
    canalMsg m;
    ASSERT_EQ(channel.blockingReceive(&m, 5000), 0);
    EXPECT_EQ(m.id, 3 * round);
    // Read straight after the wake-up: 2 means that the rest of the packet was already queued when
    // the receiver took its first frame.
    EXPECT_EQ(channel.dataAvailable(), 2u) << "round " << round;
    ASSERT_EQ(receiveAll(2), (std::vector<uint32_t>{3 * round + 1, 3 * round + 2}));
    adapter.get();
  }
}

TEST_F(WorkersTest, FiveQueuedMessagesLeaveAsThreeAndTwo) {
  // Queued before the worker starts, so that its first pass finds all five; a running worker could
  // take the first message alone and split them differently.
  sendIds({1, 2, 3, 4, 5});
  startTransmitter();
  ASSERT_TRUE(fake.waitForWrites(2, 5000));
  const auto written = fake.writtenPackets();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0].pipe, BULK_OUT_PIPE);
  EXPECT_EQ(written[0].packet.size(), 54u);
  EXPECT_EQ(written[1].packet.size(), 36u);
  EXPECT_EQ(written[0].packet, packetOfIds({1, 2, 3}));
  EXPECT_EQ(written[1].packet, packetOfIds({4, 5}));
  // A single message goes out as one 18-byte frame: the worker does not hold it back until a
  // packet of three is full.
  sendIds({6});
  ASSERT_TRUE(fake.waitForWrites(3, 5000));
  EXPECT_EQ(fake.writtenPackets()[2].packet.size(), 18u);
}

TEST_F(WorkersTest, AFailedWriteIsRetriedWithTheSamePacket) {
  // Three failures and then a success make the four calls expected below. The failed tries leave
  // no entry in the written packets, whose first one holds both messages.
  fake.failWrites(WIN32_ERROR_SEM_TIMEOUT, 3);
  sendIds({10, 11});
  startTransmitter();
  ASSERT_TRUE(fake.waitForWrites(1, 5000));
  EXPECT_EQ(fake.writtenPackets()[0].packet, packetOfIds({10, 11}));
  EXPECT_EQ(fake.writeCalls(), 4);
  EXPECT_TRUE(channel.deviceAlive.load());
}

TEST_F(WorkersTest, BadCommandFailuresAddUpOverTheWorkersLife) {
  for (int i = 0; i < 99; ++i) {
    fake.queueReadFailure(WIN32_ERROR_BAD_COMMAND);
    // True for i = 0, 10, ... 90, so ten good packets lie among the 99 failures. If a good read
    // reset the count, the one failure added further down would not be enough to end the worker.
    if (i % 10 == 0) {
      fake.queueReadPacket(packetOfIds({static_cast<uint32_t>(i)}));
    }
  }
  startReceiver();
  ASSERT_TRUE(fake.waitForReadsTaken(5000));
  // A read that was taken is not yet handled: the pause gives the worker time to act on the last
  // failure before its state is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(channel.rxRun.load()) << "99 failures leave the worker running";
  EXPECT_TRUE(channel.deviceAlive.load());
  EXPECT_EQ(receiveAll(10).size(), 10u);

  auto blocked = std::async(std::launch::async, [this] {
    canalMsg m;
    // The wait has no time limit, so the blocked call returns here because the worker gives up and
    // wakes it.
    return channel.blockingReceive(&m, platform::INFINITE_WAIT);
  });
  std::this_thread::sleep_for(50ms);
  fake.queueReadFailure(WIN32_ERROR_BAD_COMMAND);
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready) << "giving up wakes a blocked receive";
  EXPECT_EQ(blocked.get(), 13);
  EXPECT_FALSE(channel.deviceAlive.load());
  channel.rxThread.join();
  EXPECT_FALSE(channel.rxRun.load());
  canalMsg m{};
  EXPECT_EQ(channel.send(&m), 13);
}

TEST_F(WorkersTest, TheTransmitWorkerGivesUpOnAVanishedAdapter) {
  fake.unplug();
  sendIds({1});
  startTransmitter();
  // Nothing in the test clears the run flag before this join, so it returns because the worker
  // ends by itself, after the 100 writes counted below.
  channel.txThread.join();
  EXPECT_FALSE(channel.txRun.load());
  EXPECT_FALSE(channel.deviceAlive.load());
  EXPECT_EQ(fake.writeCalls(), 100);
}

TEST_F(WorkersTest, AFullReceiveQueueDropsWholePacketsUntilThereIsRoom) {
  // Leaves room for one frame: 1 is queued while 2 and 3 are dropped, then 4, 5 and 6 are all
  // dropped. The receive further down frees one place, which 7 takes, so 7 must be the last entry.
  testing::fillReceiveQueue(channel, QUEUE_LIMIT - 1);
  fake.queueReadPacket(packetOfIds({1, 2, 3}));
  startReceiver();
  ASSERT_TRUE(fake.waitForReadsTaken(5000));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(channel.rxQueue.count(), QUEUE_LIMIT) << "one frame fit, the rest were dropped";
  fake.queueReadPacket(packetOfIds({4, 5, 6}));
  ASSERT_TRUE(fake.waitForReadsTaken(5000));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(channel.rxQueue.count(), QUEUE_LIMIT);
  canalMsg m;
  ASSERT_EQ(channel.receive(&m), 0);
  fake.queueReadPacket(packetOfIds({7, 8, 9}));
  ASSERT_TRUE(fake.waitForReadsTaken(5000));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(channel.rxQueue.count(), QUEUE_LIMIT);
  canalMsg last{};
  // Reads the newest entry under the queue's lock, as the receiver is still running, and without
  // taking out all the entries before it.
  ASSERT_TRUE(channel.rxQueue.withLockedList([&last](NodeList &list, NodeListHelper &) {
    if (list.tail == nullptr) {
      return false;
    }
    std::memcpy(&last, list.tail->payload, sizeof last);
    return true;
  }));
  EXPECT_EQ(last.id, 7u);
}

TEST_F(WorkersTest, FastFailuresDoNotMakeTheReceiverSpin) {
  // With no idle wait in the fake, the worker alone sets the pace. Fewer than 2000 calls in 300 ms
  // means at least 0.15 ms between reads on average.
  fake.setIdleReadWaitMs(0);
  for (int i = 0; i < 100000; ++i) {
    fake.queueReadFailure(WIN32_ERROR_GEN_FAILURE);
  }
  startReceiver();
  std::this_thread::sleep_for(300ms);
  // Without a pause between attempts this would be tens of thousands.
  EXPECT_LT(fake.readCalls(), 2000);
  EXPECT_TRUE(channel.deviceAlive.load());
}

// An arrival event left set over an empty transmit queue (a close's wake-up, or a send that
// raced the worker's reset) must cost one pass of the worker, not a spin at raised priority
// until the next send.
TEST_F(WorkersTest, AStaleArrivalEventDoesNotMakeTheTransmitterSpin) {
#if defined(_WIN32)
  GTEST_SKIP() << "std::clock is wall time on Windows";
#else
  startTransmitter();
  std::this_thread::sleep_for(50ms);
  channel.txQueue.arrival().set();
  // Here std::clock counts the processor time of all the process's threads: the sleep below adds
  // next to nothing, while a spinning worker would add close to a full second, well over the 0.25
  // allowed.
  const std::clock_t before = std::clock();
  std::this_thread::sleep_for(1s);
  const double cpuSeconds = static_cast<double>(std::clock() - before) / CLOCKS_PER_SEC;
  EXPECT_LT(cpuSeconds, 0.25) << "the worker spun over the idle second";
  EXPECT_FALSE(channel.txQueue.arrival().isSet());
  sendIds({0x42});
  ASSERT_TRUE(fake.waitForWrites(1, 5000)) << "and it still sends";
#endif
}

} // namespace
} // namespace canalusb
