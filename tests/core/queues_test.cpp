// The queue protocol between application calls and the two workers. Threads here stand in
// for the workers and use the workers' own queue operations: the receive worker appends
// decoded frames to the receive queue; the transmit worker takes the transmit queue's head.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "channel/channel.h"

namespace canalusb {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

canalMsg patterned(uint32_t seed) {
  canalMsg m;
  auto *bytes = reinterpret_cast<uint8_t *>(&m);
  for (size_t i = 0; i < sizeof m; ++i) {
    bytes[i] = static_cast<uint8_t>(seed * 31 + i);
  }
  m.id = seed;
  return m;
}

class QueuesTest : public ::testing::Test {
protected:
  QueuesTest() : channel(defaultUsbPlatform()) {
    channel.isOpen = true;
    channel.deviceAlive = true;
    channel.rxRun = true;
    channel.txRun = true;
  }

  // What the receive worker does for one decoded frame.
  void produce(const canalMsg &m) { ASSERT_EQ(channel.rxQueue.appendReceived(&m, 1), 1u); }

  // What the transmit worker does for one message; false when the queue is empty.
  bool consume(canalMsg *out) { return channel.txQueue.takeHead(out); }

  void fillTransmitQueue(uint32_t count) {
    channel.txQueue.withLockedList([count](NodeList &list, NodeListHelper &helper) {
      for (uint32_t i = 0; i < count; ++i) {
        helper.insertNode(&list, newNodeWithPayload(sizeof(canalMsg)));
      }
    });
  }

  Channel channel;
};

TEST_F(QueuesTest, SendCopiesWholeRecordsInOrder) {
  const canalMsg sent[] = {patterned(1), patterned(2), patterned(3)};
  for (const canalMsg &m : sent) {
    EXPECT_EQ(channel.send(&m), 0);
    EXPECT_TRUE(channel.txQueue.arrival().isSet());
  }
  for (const canalMsg &expected : sent) {
    canalMsg taken;
    ASSERT_TRUE(consume(&taken));
    EXPECT_EQ(std::memcmp(&taken, &expected, sizeof taken), 0);
  }
}

// The event stays set while messages are left: a receiver blocked beside the one that took
// a message must still be woken by the rest.
TEST_F(QueuesTest, ReceiveDeliversWholeRecordsInOrderAndResetsTheEventWithTheLast) {
  const canalMsg queued[] = {patterned(7), patterned(8), patterned(9)};
  for (const canalMsg &m : queued) {
    produce(m);
  }
  for (size_t i = 0; i < std::size(queued); ++i) {
    canalMsg got;
    std::memset(&got, 0, sizeof got);
    ASSERT_EQ(channel.receive(&got), 0);
    EXPECT_EQ(std::memcmp(&got, &queued[i], sizeof got), 0);
    EXPECT_EQ(channel.rxQueue.arrival().isSet(), i + 1 < std::size(queued)) << i;
  }
  canalMsg none;
  EXPECT_EQ(channel.receive(&none), 8);
}

TEST_F(QueuesTest, TransmitQueueTakesItsLimitAndNoMore) {
  fillTransmitQueue(QUEUE_LIMIT - 1);
  const canalMsg m = patterned(1);
  EXPECT_EQ(channel.send(&m), 0);
  EXPECT_EQ(channel.txQueue.count(), QUEUE_LIMIT);
  EXPECT_EQ(channel.send(&m), 9);
  EXPECT_EQ(channel.blockingSend(&m, 0), 32) << "nothing left the full queue";
  EXPECT_EQ(channel.txQueue.count(), QUEUE_LIMIT);
}

TEST_F(QueuesTest, BlockingSendWithRoomLeavesTheSpaceEventAlone) {
  const canalMsg m = patterned(1);
  channel.txQueue.space().reset();
  EXPECT_EQ(channel.blockingSend(&m, platform::INFINITE_WAIT), 0);
  EXPECT_FALSE(channel.txQueue.space().isSet());
  channel.txQueue.space().set();
  EXPECT_EQ(channel.blockingSend(&m, 0), 0);
  EXPECT_TRUE(channel.txQueue.space().isSet());
}

TEST_F(QueuesTest, BlockingSendOnAFullQueueWaitsAtMostAboutHalfASecond) {
  fillTransmitQueue(QUEUE_LIMIT);
  const canalMsg m = patterned(1);
  const auto start = Clock::now();
  EXPECT_EQ(channel.blockingSend(&m, platform::INFINITE_WAIT), 32);
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, 450ms);
  EXPECT_LT(waited, 5s);
}

TEST_F(QueuesTest, BlockingSendSucceedsWhenTheWorkerMakesRoom) {
  fillTransmitQueue(QUEUE_LIMIT);
  const canalMsg m = patterned(1);
  auto worker = std::async(std::launch::async, [this] {
    std::this_thread::sleep_for(50ms);
    canalMsg taken;
    return consume(&taken);
  });
  EXPECT_EQ(channel.blockingSend(&m, platform::INFINITE_WAIT), 0);
  EXPECT_TRUE(worker.get());
  EXPECT_EQ(channel.txQueue.count(), QUEUE_LIMIT);
}

TEST_F(QueuesTest, BlockingReceiveServesAWaitingMessageAtOnceForAnyTimeout) {
  for (uint32_t timeout : {0u, 1u, 500u, platform::INFINITE_WAIT}) {
    produce(patterned(timeout));
    canalMsg got;
    EXPECT_EQ(channel.blockingReceive(&got, timeout), 0) << timeout;
    EXPECT_EQ(got.id, timeout);
    EXPECT_FALSE(channel.rxQueue.arrival().isSet());
  }
}

TEST_F(QueuesTest, BlockingReceiveWithoutWaitTellsTimeoutFromEmpty) {
  canalMsg got;
  EXPECT_EQ(channel.blockingReceive(&got, 0), 32) << "event clear";
  channel.rxQueue.arrival().set();
  EXPECT_EQ(channel.blockingReceive(&got, 0), 8) << "event set, queue empty";
}

TEST_F(QueuesTest, BlockingReceiveReturnsTheFirstMessageQueuedWhileWaiting) {
  auto producer = std::async(std::launch::async, [this] {
    std::this_thread::sleep_for(50ms);
    produce(patterned(42));
  });
  canalMsg got;
  EXPECT_EQ(channel.blockingReceive(&got, platform::INFINITE_WAIT), 0);
  EXPECT_EQ(got.id, 42u);
  producer.get();
}

TEST_F(QueuesTest, AfterTheLastMessageAReceiverWaitsAgain) {
  produce(patterned(1));
  canalMsg got;
  ASSERT_EQ(channel.receive(&got), 0);
  const auto start = Clock::now();
  EXPECT_EQ(channel.blockingReceive(&got, 100), 32);
  EXPECT_GE(Clock::now() - start, 90ms);
}

// A time-out longer than one of the receive's wait slices is kept whole: neither cut at a
// slice's end nor stretched by one, and a message that comes after the first slice is taken.
TEST_F(QueuesTest, BlockingReceiveKeepsATimeoutLongerThanItsWaitSlices) {
  canalMsg got;
  auto start = Clock::now();
  EXPECT_EQ(channel.blockingReceive(&got, 650), 32);
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, 640ms);
  EXPECT_LT(waited, 1000ms) << "a slice too many";

  auto producer = std::async(std::launch::async, [this] {
    std::this_thread::sleep_for(600ms);
    produce(patterned(7));
  });
  start = Clock::now();
  ASSERT_EQ(channel.blockingReceive(&got, 5000), 0);
  EXPECT_EQ(got.id, 7u);
  EXPECT_LT(Clock::now() - start, 4000ms);
  producer.get();
}

// The open sequence empties the queues after the workers have started, so frames that came
// in meanwhile are discarded; the first blocking receive must then wait for a new frame, not
// answer 8 at once because the discarded ones left the event set.
TEST_F(QueuesTest, EmptiedQueueMakesTheNextReceiverWait) {
  produce(patterned(1));
  channel.rxQueue.clear();
  EXPECT_FALSE(channel.rxQueue.arrival().isSet());
  canalMsg got;
  EXPECT_EQ(channel.blockingReceive(&got, 50), 32);
  produce(patterned(2));
  ASSERT_EQ(channel.blockingReceive(&got, 50), 0);
  EXPECT_EQ(got.id, 2u);
}

TEST_F(QueuesTest, SeveralReceiversGetEveryMessageExactlyOnce) {
  constexpr uint32_t total = 20000;
  std::atomic<bool> producing{true};
  std::vector<std::vector<uint32_t>> received(4);
  std::vector<std::thread> receivers;
  for (auto &mine : received) {
    receivers.emplace_back([&] {
      canalMsg got;
      for (;;) {
        const int32_t r =
            (mine.size() % 2 == 0) ? channel.blockingReceive(&got, 20) : channel.receive(&got);
        if (r == 0) {
          mine.push_back(got.id);
        } else if (!producing.load() && channel.rxQueue.count() == 0) {
          return;
        }
      }
    });
  }
  for (uint32_t i = 0; i < total; ++i) {
    produce(patterned(i));
  }
  producing = false;
  for (auto &t : receivers) {
    t.join();
  }
  std::vector<uint32_t> all;
  for (const auto &mine : received) {
    EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end())) << "each receiver sees queue order";
    all.insert(all.end(), mine.begin(), mine.end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), total);
  for (uint32_t i = 0; i < total; ++i) {
    ASSERT_EQ(all[i], i);
  }
}

struct WakeCase {
  const char *name;
  bool clearOpen;
  int32_t expected;
};

class BlockedCallWakeTest : public QueuesTest, public ::testing::WithParamInterface<WakeCase> {};

// A close (isOpen cleared) or a lost adapter (deviceAlive cleared) wakes blocked calls,
// even ones waiting without limit.
TEST_P(BlockedCallWakeTest, BlockedCallsWakeAndAnswerTheGateCode) {
  fillTransmitQueue(QUEUE_LIMIT);
  auto receiver = std::async(std::launch::async, [this] {
    canalMsg got;
    return channel.blockingReceive(&got, platform::INFINITE_WAIT);
  });
  std::this_thread::sleep_for(50ms);
  if (GetParam().clearOpen) {
    channel.isOpen = false;
  }
  channel.deviceAlive = false;
  channel.wakeBlockedCalls();
  ASSERT_EQ(receiver.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(receiver.get(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Flags, BlockedCallWakeTest,
                         ::testing::Values(WakeCase{"closed", true, 33},
                                           WakeCase{"adapterGone", false, 13}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(QueuesTest, SendersAndTheTransmitWorkerKeepEachSendersOrder) {
  constexpr uint32_t perSender = 20000;
  std::atomic<bool> sending{true};
  std::vector<uint32_t> taken;
  std::thread worker([&] {
    canalMsg m;
    while (sending.load() || channel.txQueue.count() != 0) {
      if (consume(&m)) {
        taken.push_back(m.id);
      } else {
        channel.txQueue.arrival().wait(5);
      }
    }
  });
  std::vector<std::thread> senders;
  for (uint32_t s = 0; s < 2; ++s) {
    senders.emplace_back([&, s] {
      for (uint32_t i = 0; i < perSender; ++i) {
        canalMsg m = patterned(0);
        m.id = (s << 24) | i;
        ASSERT_EQ(s == 0 ? channel.send(&m) : channel.blockingSend(&m, 100), 0);
      }
    });
  }
  for (auto &t : senders) {
    t.join();
  }
  sending = false;
  worker.join();
  ASSERT_EQ(taken.size(), 2 * perSender);
  uint32_t next[2] = {0, 0};
  for (uint32_t id : taken) {
    const uint32_t s = id >> 24;
    ASSERT_EQ(id & 0xFFFFFFu, next[s]++);
  }
}

} // namespace
} // namespace canalusb
