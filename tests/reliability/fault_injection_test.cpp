// Faults injected into the simulated driver: an adapter unplugged under full traffic,
// requests of the open sequence refused, refused information requests, malformed IN packets
// among the traffic, and a receive queue filled to its limit with nobody reading.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <thread>

#include "figures.h"
#include "process_probe.h"
#include "sim_traffic.h"

namespace canalusb::reliability {
namespace {

using namespace std::chrono_literals;

constexpr const char *SERIAL_A = "SIM00001";
constexpr const char *SERIAL_B = "SIM00002";
constexpr const char *OPEN_A = "1;SIM00001;500";
constexpr const char *OPEN_B = "2;SIM00002;500";
constexpr uint32_t INFINITE_WAIT = 0xFFFFFFFFu;
constexpr uint32_t QUEUE_LIMIT = 500000;
// Resident memory may move this much while frames are dropped (allocator caches); a queue
// that kept growing would add some 100 bytes per frame, 6 MB for the 60,000 frames here.
constexpr int64_t DROP_SLACK_BYTES = 2 << 20;

// How long CanalClose took, or a negative value when it did not answer 0.
double timedCloseMs(canalHandle h) {
  const auto start = Clock::now();
  return simDriver().close(h) == CANAL_ERROR_SUCCESS ? millisSince(start) : -1.0;
}

class SimFaults : public ::testing::Test {
public:
  void closeAll() {
    for (canalHandle h : opened) {
      lib.close(h);
    }
    opened.clear();
  }

protected:
  void SetUp() override {
    ASSERT_EQ(lib.simReset(nullptr), 0);
    base = snapshot();
  }
  void TearDown() override { closeAll(); }
  canalHandle open(const char *params) {
    const canalHandle h = lib.open(params, 0);
    if (h != 0) {
      opened.push_back(h);
    }
    return h;
  }
  void forget(canalHandle h) { std::erase(opened, h); }

  testing::CanalLibrary &lib = simDriver();
  ProcessSnapshot base{};
  std::vector<canalHandle> opened;
};

TEST_F(SimFaults, UnplugUnderFullTrafficWakesEveryCallAndLeavesNothingBehind) {
  const canalHandle a = open(OPEN_A);
  const canalHandle b = open(OPEN_B);
  ASSERT_NE(a, 0);
  ASSERT_NE(b, 0);
  // A sends as fast as its window allows. B, which is unplugged, sends at a fixed rate with
  // no window, so that its senders are inside a driver call or about to make one when the
  // adapter goes, however many of its frames are lost.
  TrafficOptions optionsA;
  optionsA.framesPerSecondPerSender = 0;
  optionsA.receiveTimeoutMs = INFINITE_WAIT;
  TrafficOptions optionsB = optionsA;
  optionsB.window = 0;
  optionsB.framesPerSecondPerSender = 10000;
  auto trafficA = std::make_unique<TrafficChannel>(a, 0, optionsA);
  auto trafficB = std::make_unique<TrafficChannel>(b, 1, optionsB);
  // Closes before the traffic goes, so that receivers waiting without limit wake even when
  // an assertion ends the test early.
  struct CloseFirst {
    SimFaults *test;
    ~CloseFirst() { test->closeAll(); }
  } closeFirst{this};
  trafficA->startReceiving();
  trafficB->startReceiving();
  trafficA->startSending(*trafficB);
  trafficB->startSending(*trafficA);
  ASSERT_TRUE(waitFor([&] { return trafficA->receivedTotal() > 10000; }, 10s));
  ASSERT_TRUE(waitFor([&] { return trafficB->receivedTotal() > 10000; }, 10s));

  const auto unplugged = Clock::now();
  ASSERT_EQ(lib.simUnplug(SERIAL_B), 0);
  // Polled without sleeping, so that the figure is the driver's time and not the poll's.
  while (lib.setFilter(b, 0) == CANAL_ERROR_SUCCESS && Clock::now() - unplugged < 5s) {
    std::this_thread::yield();
  }
  const double detectMs = millisSince(unplugged);
  ASSERT_EQ(lib.setFilter(b, 0), CANAL_ERROR_GENERIC) << "the gates did not turn";
  // Every call on B, blocked ones included, is answered with the lost-adapter code.
  ASSERT_TRUE(waitFor([&] { return trafficB->allThreadsEnded(); }, 5s));
  const double wokenMs =
      std::chrono::duration<double, std::milli>(trafficB->lastThreadEnd() - unplugged).count();
  for (int i = 0; i < TrafficChannel::SENDERS; ++i) {
    EXPECT_EQ(trafficB->senderEnd(i), CANAL_ERROR_HARDWARE) << "sender " << i;
  }
  for (int i = 0; i < TrafficChannel::RECEIVERS; ++i) {
    EXPECT_EQ(trafficB->receiverEnd(i), CANAL_ERROR_HARDWARE) << "receiver " << i;
  }
  canalMsg m = taggedFrame({1, 9, 0});
  EXPECT_EQ(lib.send(b, &m), CANAL_ERROR_HARDWARE);
  EXPECT_EQ(lib.blockingReceive(b, &m, INFINITE_WAIT), CANAL_ERROR_HARDWARE);
  EXPECT_EQ(lib.dataAvailable(b), 0u);

  const double closeBMs = timedCloseMs(b);
  forget(b);
  EXPECT_GE(closeBMs, 0.0);
  EXPECT_LT(closeBMs, 1000.0);

  // The other adapter carries on; its own close wakes its receivers.
  for (int i = 0; i < TrafficChannel::SENDERS; ++i) {
    EXPECT_EQ(trafficA->senderEnd(i), TrafficChannel::STILL_RUNNING);
  }
  EXPECT_EQ(lib.send(a, &m), CANAL_ERROR_SUCCESS);
  trafficA->stopSending();
  const double closeAMs = timedCloseMs(a);
  forget(a);
  EXPECT_GE(closeAMs, 0.0);
  EXPECT_LT(closeAMs, 1000.0);
  ASSERT_TRUE(waitFor([&] { return trafficA->allThreadsEnded(); }, 5s));
  for (int i = 0; i < TrafficChannel::RECEIVERS; ++i) {
    const int32_t end = trafficA->receiverEnd(i);
    EXPECT_TRUE(end == CANAL_ERROR_NOT_OPEN || end == CANAL_ERROR_MEMORY) << end;
  }
  trafficA->stopReceiving();
  trafficB->stopReceiving();

  // Frames in flight at the unplug are lost; none before it, none twice, none reordered.
  const Delivery toB = checkDelivery(*trafficA, *trafficB);
  const Delivery toA = checkDelivery(*trafficB, *trafficA);
  for (const Delivery &d : {toA, toB}) {
    EXPECT_EQ(d.gaps, 0u);
    EXPECT_EQ(d.duplicates, 0u);
    EXPECT_EQ(d.outOfOrder, 0u);
    EXPECT_EQ(d.unknown + d.foreign, 0u);
  }
  EXPECT_EQ(trafficA->damaged() + trafficB->damaged(), 0u);
  trafficA.reset();
  trafficB.reset();
  EXPECT_TRUE(waitFor([&] { return threadCount() == base.threads; }, 2s))
      << threadCount() << " threads, " << base.threads << " before";
  EXPECT_EQ(openFileCount(), base.openFiles);

  reportFigures("unplug", {{"frames_moved", static_cast<double>(toA.delivered + toB.delivered)},
                           {"frames_lost_before_unplug", static_cast<double>(toA.gaps + toB.gaps)},
                           {"detect_ms", detectMs},
                           {"calls_woken_ms", wokenMs},
                           {"close_unplugged_ms", closeBMs},
                           {"close_other_ms", closeAMs}});
}

// Leaves adapter A started: its close cannot stop it, so it cannot deconfigure it either.
void leaveAdapterStarted(testing::CanalLibrary &lib) {
  const canalHandle h = lib.open(OPEN_A, 0);
  ASSERT_NE(h, 0);
  ASSERT_EQ(lib.simSetResult(SERIAL_A, 0x04, 1), 0);
  ASSERT_EQ(lib.close(h), 0);
  ASSERT_EQ(lib.simSetResult(SERIAL_A, 0x04, 0), 0);
}

// The requests that the end-to-end suite does not refuse: the state query, and the stop and
// deconfigure sent to an adapter found running.
TEST_F(SimFaults, OpenSequenceSurvivesOrFailsCleanlyWhenItsRequestsAreRefused) {
  struct Case {
    const char *what;
    bool adapterLeftStarted;
    uint8_t refused; // 0: nothing refused
    bool opens;
  } const cases[] = {
      {"state query refused", false, 0x22, true},
      {"state query refused, adapter left started: configure refused", true, 0x22, false},
      {"stop refused, adapter left started: configure refused", true, 0x04, false},
      {"deconfigure refused, adapter left started: stopped is enough", true, 0x02, true},
      {"adapter left started", true, 0, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(lib.simReset(nullptr), 0);
    if (c.adapterLeftStarted) {
      leaveAdapterStarted(lib);
    }
    const ProcessSnapshot before = snapshot();
    if (c.refused != 0) {
      ASSERT_EQ(lib.simSetResult(SERIAL_A, c.refused, 1), 0);
    }
    const canalHandle h = lib.open(OPEN_A, 0);
    EXPECT_EQ(h != 0, c.opens);
    EXPECT_EQ(threadCount(), before.threads + (h != 0 ? 2 : 0)) << "the workers, and no more";
    if (c.refused != 0) {
      ASSERT_EQ(lib.simSetResult(SERIAL_A, c.refused, 0), 0);
    }
    if (h != 0) {
      EXPECT_EQ(lib.close(h), 0);
    }
    // The adapter was closed again and the slot freed: the next open takes the first slot.
    const canalHandle again = lib.open(OPEN_A, 0);
    EXPECT_EQ(again, 1681);
    EXPECT_EQ(lib.close(again), 0);
    EXPECT_EQ(threadCount(), before.threads);
    EXPECT_EQ(openFileCount(), before.openFiles);
  }
}

constexpr uint8_t SENTINEL = 0x5A;

bool allSentinel(const void *data, size_t size) {
  const auto *bytes = static_cast<const uint8_t *>(data);
  return std::all_of(bytes, bytes + size, [](uint8_t b) { return b == SENTINEL; });
}

// A call that fills the caller's data, which starts as SENTINEL bytes, and tells whether
// that data is still untouched afterwards.
using Call = std::function<int32_t(canalHandle, bool *untouched)>;

Call valueCall(int32_t (*query)(canalHandle, uint32_t *)) {
  return [query](canalHandle h, bool *untouched) {
    uint32_t value;
    std::memset(&value, SENTINEL, sizeof value);
    const int32_t result = query(h, &value);
    *untouched = allSentinel(&value, sizeof value);
    return result;
  };
}

template <typename Record> Call recordCall(int32_t (*query)(canalHandle, Record *)) {
  return [query](canalHandle h, bool *untouched) {
    Record record;
    std::memset(&record, SENTINEL, sizeof record);
    const int32_t result = query(h, &record);
    *untouched = allSentinel(&record, sizeof record);
    return result;
  };
}

Call vendorCall() {
  return [](canalHandle h, bool *untouched) {
    char text[40];
    std::memset(text, SENTINEL, sizeof text);
    const int32_t result = simDriver().getVendor(h, sizeof text, text);
    *untouched = allSentinel(text, sizeof text);
    return result;
  };
}

Call commandCall(std::function<int32_t(canalHandle)> command) {
  return [command](canalHandle h, bool *untouched) {
    *untouched = true;
    return command(h);
  };
}

TEST_F(SimFaults, RefusedRequestsAnswer37AndLeaveTheCallersDataUntouched) {
  const canalHandle h = open(OPEN_A);
  ASSERT_NE(h, 0);
  auto filter = [this](bool extended, int32_t type) {
    return commandCall([this, extended, type](canalHandle x) {
      return extended ? lib.setFilter29bit(x, type, 0x1234, 0x7FF)
                      : lib.setFilter11bit(x, type, 0x123, 0x7FF);
    });
  };
  const struct Case {
    const char *name;
    uint8_t request;
    Call call;
  } cases[] = {
      {"CanalGetBootloaderVersion", 0x12, valueCall(lib.getBootloaderVersion)},
      {"CanalGetHardwareVersion", 0x10, valueCall(lib.getHardwareVersion)},
      {"CanalGetFirmwareVersion", 0x11, valueCall(lib.getFirmwareVersion)},
      {"CanalGetSerialNumber", 0x13, valueCall(lib.getSerialNumber)},
      {"CanalGetVidPid", 0x16, valueCall(lib.getVidPid)},
      {"CanalGetDeviceId", 0x17, valueCall(lib.getDeviceId)},
      {"CanalGetStatus", 0x0D, recordCall(lib.getStatus)},
      {"CanalGetStatistics", 0x0E, recordCall(lib.getStatistics)},
      {"CanalGetVendor", 0x18, vendorCall()},
      {"CanalInterfaceStart", 0x03, commandCall(lib.interfaceStart)},
      {"CanalInterfaceStop", 0x04, commandCall(lib.interfaceStop)},
      {"CanalSetFilter11bit type 0", 0x05, filter(false, 0)},
      {"CanalSetFilter11bit type 1", 0x06, filter(false, 1)},
      {"CanalSetFilter11bit type 2", 0x09, filter(false, 2)},
      {"CanalSetFilter29bit type 0", 0x07, filter(true, 0)},
      {"CanalSetFilter29bit type 1", 0x08, filter(true, 1)},
      {"CanalSetFilter29bit type 2", 0x0A, filter(true, 2)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    bool untouched = false;
    ASSERT_EQ(lib.simSetResult(SERIAL_A, c.request, 1), 0);
    EXPECT_EQ(c.call(h, &untouched), CANAL_ERROR_COMMUNICATION);
    EXPECT_TRUE(untouched);
    ASSERT_EQ(lib.simSetResult(SERIAL_A, c.request, 0), 0);
    EXPECT_EQ(c.call(h, &untouched), CANAL_ERROR_SUCCESS) << "the channel works on";
  }
}

// Tagged frames that the test itself injects, as if from a sender of their own.
constexpr uint8_t INJECTED_SOURCE = 0x77;

std::vector<canalMsg> injectedFrames(uint32_t firstSeq, uint32_t count) {
  std::vector<canalMsg> frames;
  for (uint32_t k = 0; k < count; ++k) {
    frames.push_back(taggedFrame({INJECTED_SOURCE, 0, firstSeq + k}));
  }
  return frames;
}

TEST_F(SimFaults, MalformedPacketsAmongTheTrafficYieldNothingAndCostNoFrame) {
  const canalHandle a = open(OPEN_A);
  const canalHandle b = open(OPEN_B);
  ASSERT_NE(a, 0);
  ASSERT_NE(b, 0);
  TrafficChannel sender(a, 0), receiver(b, 1);
  receiver.startReceiving();
  sender.startSending(receiver);

  // Bursts of malformed packets (every length but 18, 36 and 54, random bytes), each ended
  // by a well-formed packet of tagged frames. The next burst waits until that packet has
  // been received, so the adapter's IN FIFO never overflows and drops a frame of the bus.
  std::mt19937 random(20240611);
  constexpr int MALFORMED_PER_BURST = 32;
  uint32_t injectedSeq = 0;
  uint64_t malformed = 0;
  uint32_t length = 0;
  const auto until = Clock::now() + 2s;
  while (Clock::now() < until) {
    for (int i = 0; i < MALFORMED_PER_BURST; ++i, ++malformed) {
      do {
        length = (length + 1) % 65;
      } while (length == 18 || length == 36 || length == 54);
      std::vector<uint8_t> packet(length);
      for (uint8_t &byte : packet) {
        byte = static_cast<uint8_t>(random());
      }
      ASSERT_EQ(injectPacket(SERIAL_B, packet), 0);
    }
    const uint32_t frames = 1 + static_cast<uint32_t>(random() % 3);
    ASSERT_EQ(injectPacket(SERIAL_B, bulkPacket(injectedFrames(injectedSeq, frames))), 0);
    injectedSeq += frames;
    ASSERT_TRUE(
        waitFor([&] { return receiver.receivedFrom(INJECTED_SOURCE) == injectedSeq; }, 10s));
  }
  sender.stopSending();
  ASSERT_EQ(drainInFifo(SERIAL_B), 0);
  ASSERT_TRUE(
      waitFor([&] { return receiver.receivedTotal() == sender.sentTotal() + injectedSeq; }, 10s))
      << receiver.receivedTotal() << " received, " << sender.sentTotal() << " sent, " << injectedSeq
      << " injected";
  receiver.stopReceiving();

  const Delivery fromBus = checkDelivery(sender, receiver);
  const Delivery injected = checkDelivery(INJECTED_SOURCE, {injectedSeq}, receiver);
  for (const Delivery &d : {fromBus, injected}) {
    EXPECT_GT(d.delivered, 0u);
    EXPECT_EQ(d.lost, 0u);
    EXPECT_EQ(d.duplicates, 0u);
    EXPECT_EQ(d.outOfOrder, 0u);
    EXPECT_EQ(d.unknown, 0u);
  }
  EXPECT_EQ(fromBus.foreign, injected.delivered);
  EXPECT_EQ(receiver.damaged(), 0u) << "a malformed packet turned into frames";
  canalStatistics stats{};
  ASSERT_EQ(lib.getStatistics(b, &stats), 0);
  EXPECT_EQ(stats.cntOverruns, 0u);
  reportFigures("malformed_in",
                {{"malformed_packets", static_cast<double>(malformed)},
                 {"frames_moved", static_cast<double>(fromBus.delivered)},
                 {"frames_injected", static_cast<double>(injected.delivered)},
                 {"frames_lost", static_cast<double>(fromBus.lost + injected.lost)}});
}

TEST_F(SimFaults, ReceiveQueueStopsAtItsLimitAndMemoryStaysBounded) {
  const canalHandle b = open(OPEN_B);
  ASSERT_NE(b, 0);
  const int64_t emptyBytes = residentBytes();
  const auto start = Clock::now();

  // 500,001 frames: the last packet's third frame finds the queue full.
  uint32_t seq = 0;
  while (seq <= QUEUE_LIMIT) {
    ASSERT_EQ(injectPacket(SERIAL_B, bulkPacket(injectedFrames(seq, 3))), 0);
    seq += 3;
  }
  ASSERT_EQ(drainInFifo(SERIAL_B), 0);
  const double fillMs = millisSince(start);
  ASSERT_EQ(lib.dataAvailable(b), QUEUE_LIMIT);
  const int64_t fullBytes = residentBytes();

  // Nobody reads; 60,000 more frames arrive and are dropped.
  constexpr uint32_t OVERFLOW_FRAMES = 60000;
  for (uint32_t n = 0; n < OVERFLOW_FRAMES; n += 3, seq += 3) {
    ASSERT_EQ(injectPacket(SERIAL_B, bulkPacket(injectedFrames(seq, 3))), 0);
  }
  ASSERT_EQ(drainInFifo(SERIAL_B), 0);
  EXPECT_EQ(lib.dataAvailable(b), QUEUE_LIMIT);
  const int64_t afterOverflowBytes = residentBytes();
  if (residentMemoryIsMeaningful()) {
    EXPECT_LT(afterOverflowBytes - fullBytes, DROP_SLACK_BYTES) << "the queue grew past its limit";
  }

  // One message taken makes room for one: the first frame of the next packet, not the rest.
  canalMsg m;
  ASSERT_EQ(lib.receive(b, &m), 0);
  FrameTag tag{};
  ASSERT_TRUE(readTag(m, &tag));
  EXPECT_EQ(tag.seq, 0u);
  constexpr uint32_t MARKER_SEQ = 900000;
  ASSERT_EQ(injectPacket(SERIAL_B, bulkPacket(injectedFrames(MARKER_SEQ, 3))), 0);
  ASSERT_EQ(drainInFifo(SERIAL_B), 0);
  EXPECT_EQ(lib.dataAvailable(b), QUEUE_LIMIT);

  // What is queued is exactly frames 1 to 499,999 and then the marker, in order.
  uint32_t wrong = 0;
  for (uint32_t expected = 1; expected < QUEUE_LIMIT; ++expected) {
    if (lib.receive(b, &m) != 0 || !readTag(m, &tag) || tag.seq != expected) {
      ++wrong;
    }
  }
  EXPECT_EQ(wrong, 0u);
  ASSERT_EQ(lib.receive(b, &m), 0);
  ASSERT_TRUE(readTag(m, &tag));
  EXPECT_EQ(tag.seq, MARKER_SEQ);
  EXPECT_EQ(lib.receive(b, &m), CANAL_ERROR_FIFO_EMPTY);

  reportFigures(
      "queue_limit",
      {{"queued", QUEUE_LIMIT},
       {"dropped", OVERFLOW_FRAMES + 3},
       {"fill_ms", fillMs},
       {"bytes_per_queued_message", static_cast<double>(fullBytes - emptyBytes) / QUEUE_LIMIT},
       {"growth_past_limit_kib", static_cast<double>(afterOverflowBytes - fullBytes) / 1024},
       {"memory_meaningful", residentMemoryIsMeaningful() ? 1.0 : 0.0}});
}

} // namespace
} // namespace canalusb::reliability
