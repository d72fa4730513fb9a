// libcanalusb.so over the guest kernel's own USB host stack: two gadget adapters, SIM00001
// (device id 1) and SIM00002 (device id 2), on dummy_hcd's two controllers and one bus. Runs
// only inside the test guest (CANALUSB_USB_IDS names the gadgets).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "backends/sim/adapter_config.h"
#include "backends/sim/adapter_model.h"
#include "canal_message.h"
#include "channel_handles.h"
#include "guest_adapters.h"

namespace canalusb::qemu {
namespace {

using canalusb::testing::canalMessage;
using canalusb::testing::ChannelHandles;

// Limits each single receive, not a whole test, so a lost frame ends in a failure rather than a
// hang.
constexpr uint32_t RECEIVE_WAIT_MS = 5000;

class RealStack : public ::testing::Test {
protected:
  ChannelHandles channels_{&CanalOpen, &CanalClose};
};

struct OpenCase {
  const char *parameters;
  uint32_t deviceId; // 0: the open is refused
};

// Each handle is closed before the next case, because several cases open the same adapter and a
// claimed adapter is not opened twice.
TEST_F(RealStack, OpensBySerialAndByWildcard) {
  const OpenCase cases[] = {
      {OPEN_FIRST_ADAPTER, 1},  // by serial
      {OPEN_SECOND_ADAPTER, 2}, // by serial
      {"1;00000000;500", 1},    // the first adapter in bus and port order
      {"1;ED000200;125", 1},    // the other wildcard
      {"2;SIM00001;500", 0},    // the serial's adapter has another device id
      {"1;SIM00003;500", 0},    // no such adapter
  };
  for (const OpenCase &c : cases) {
    const canalHandle handle = channels_.open(c.parameters);
    // No device id can be asked of a refused open, so the case ends here.
    if (c.deviceId == 0) {
      EXPECT_EQ(handle, 0) << c.parameters;
      continue;
    }
    ASSERT_NE(handle, 0) << c.parameters;
    uint32_t deviceId = 0;
    EXPECT_EQ(CanalGetDeviceId(handle, &deviceId), CANAL_ERROR_SUCCESS) << c.parameters;
    EXPECT_EQ(deviceId, c.deviceId) << c.parameters;
    EXPECT_EQ(channels_.close(handle), CANAL_ERROR_SUCCESS) << c.parameters;
  }
}

// The expected values come from the simulator's own configuration for this serial and device id,
// so the gadget has to be built from the same one.
TEST_F(RealStack, AnswersEveryQueryFromTheAdapterModel) {
  const sim::AdapterConfig config = sim::makeAdapterConfig(SECOND_SERIAL, 2);
  const canalHandle handle = channels_.open(OPEN_SECOND_ADAPTER);
  ASSERT_NE(handle, 0);
  struct Query {
    const char *name;
    decltype(&::CanalGetDeviceId) call;
    uint32_t expected;
  };
  // The queries share one signature, which lets one loop call them all. The VID/PID entry puts the
  // vendor in the upper 16 bits: vendor 0x1234 and product 0x5678 would give 0x12345678.
  const Query queries[] = {
      {"hardware version", &CanalGetHardwareVersion, config.hardwareVersion},
      {"firmware version", &CanalGetFirmwareVersion, config.firmwareVersion},
      {"bootloader version", &CanalGetBootloaderVersion, config.bootloaderVersion},
      {"serial number", &CanalGetSerialNumber, config.serialNumber},
      {"VID/PID", &CanalGetVidPid, (uint32_t{config.vendorId} << 16) | config.productId},
      {"device id", &CanalGetDeviceId, 2},
  };
  for (const Query &query : queries) {
    uint32_t value = 0;
    EXPECT_EQ(query.call(handle, &value), CANAL_ERROR_SUCCESS) << query.name;
    EXPECT_EQ(value, query.expected) << query.name;
  }
  char vendor[64] = {};
  EXPECT_EQ(CanalGetVendor(handle, sizeof vendor, vendor), CANAL_ERROR_SUCCESS);
  EXPECT_EQ(std::string(vendor), config.vendorText);
  ASSERT_NE(CanalGetVendorString(), nullptr);
  EXPECT_EQ(std::string(CanalGetVendorString()), "1.0.0;1.2.0;" + config.vendorText);
  canalStatus status{};
  EXPECT_EQ(CanalGetStatus(handle, &status), CANAL_ERROR_SUCCESS);
  // Checked before the stop and start below, while the channel is still as the open left it.
  EXPECT_EQ(status.channel_status, uint32_t{sim::STATE_STARTED});
  canalStatistics statistics{};
  EXPECT_EQ(CanalGetStatistics(handle, &statistics), CANAL_ERROR_SUCCESS);
  EXPECT_EQ(CanalSetFilter11bit(handle, 0, 0x123, 0x7FF), CANAL_ERROR_SUCCESS);
  EXPECT_EQ(CanalInterfaceStop(handle), CANAL_ERROR_SUCCESS);
  EXPECT_EQ(CanalInterfaceStart(handle), CANAL_ERROR_SUCCESS);
}

// A failed query is reported without ending the test, since gtest's ASSERT macros need a function
// that returns void.
canalStatistics statisticsOf(canalHandle handle) {
  canalStatistics statistics{};
  EXPECT_EQ(CanalGetStatistics(handle, &statistics), CANAL_ERROR_SUCCESS);
  return statistics;
}

// The frames one channel sends arrive on the other with every field as sent, in order, with
// the receiving adapter's timestamps; both adapters count what they moved (their counters run
// from power-up, not from the open).
void expectFramesCross(canalHandle from, canalHandle to) {
  // Both snapshots precede the first send, so the differences taken at the end cover just these
  // frames.
  const canalStatistics senderBefore = statisticsOf(from);
  const canalStatistics receiverBefore = statisticsOf(to);
  // The set covers both id lengths, the highest 29-bit id, id 0, remote frames without data, and
  // payloads of 8, 3 and 1 bytes.
  const canalMsg sent[] = {
      canalMessage(CANAL_IDFLAG_STANDARD, 0x123, {1, 2, 3, 4, 5, 6, 7, 8}),
      canalMessage(CANAL_IDFLAG_EXTENDED, 0x1ABCDEF0, {0xAA, 0xBB, 0xCC}),
      canalMessage(CANAL_IDFLAG_RTR, 0x7FF, {}),
      canalMessage(CANAL_IDFLAG_EXTENDED | CANAL_IDFLAG_RTR, 0x1FFFFFFF, {}),
      canalMessage(CANAL_IDFLAG_STANDARD, 0, {0}),
  };
  // All frames are sent before the first is received, so they have to queue up and keep their
  // order. A failed ASSERT leaves only this helper; the calling test goes on.
  for (const canalMsg &message : sent) {
    ASSERT_EQ(CanalSend(from, &message), CANAL_ERROR_SUCCESS);
  }
  uint32_t previousTimestamp = 0;
  for (const canalMsg &expected : sent) {
    canalMsg received{};
    ASSERT_EQ(CanalBlockingReceive(to, &received, RECEIVE_WAIT_MS), CANAL_ERROR_SUCCESS)
        << "frame " << std::hex << expected.id;
    EXPECT_EQ(received.flags, expected.flags) << std::hex << expected.id;
    EXPECT_EQ(received.id, expected.id);
    EXPECT_EQ(received.obid, 0u);
    EXPECT_EQ(received.sizeData, expected.sizeData) << std::hex << expected.id;
    // Compares the whole data array, not just sizeData bytes, so the bytes past the payload must
    // match too.
    EXPECT_EQ(std::memcmp(received.data, expected.data, sizeof expected.data), 0)
        << std::hex << expected.id;
    // Equal timestamps pass; only a step backwards fails.
    EXPECT_GE(received.timestamp, previousTimestamp);
    previousTimestamp = received.timestamp;
  }
  EXPECT_EQ(CanalDataAvailable(from), 0) << "the sender hears none of its own frames";
  const canalStatistics sender = statisticsOf(from);
  const canalStatistics receiver = statisticsOf(to);
  EXPECT_EQ(sender.cntTransmitFrames - senderBefore.cntTransmitFrames, std::size(sent));
  // 8 + 3 + 0 + 0 + 1 bytes: the remote frames add to the frame count but not to the data count.
  EXPECT_EQ(sender.cntTransmitData - senderBefore.cntTransmitData, 12u);
  EXPECT_EQ(receiver.cntReceiveFrames - receiverBefore.cntReceiveFrames, std::size(sent));
  EXPECT_EQ(receiver.cntReceiveData - receiverBefore.cntReceiveData, 12u);
  EXPECT_EQ(sender.cntReceiveFrames, senderBefore.cntReceiveFrames);
}

TEST_F(RealStack, FramesCrossTheBusBothWaysWithEveryField) {
  const canalHandle first = channels_.open(OPEN_FIRST_ADAPTER);
  const canalHandle second = channels_.open(OPEN_SECOND_ADAPTER);
  ASSERT_NE(first, 0);
  ASSERT_NE(second, 0);
  {
    // The block ends this trace before the second direction starts, so a failure there carries
    // only its own label.
    SCOPED_TRACE("first to second");
    expectFramesCross(first, second);
  }
  SCOPED_TRACE("second to first");
  expectFramesCross(second, first);
}

struct BurstDirection {
  const char *name;
  const char *from;
  const char *to;
};

// RealStack is already a gtest fixture, so only the parameter interface is added to it.
class Burst : public RealStack, public ::testing::WithParamInterface<BurstDirection> {};

// Sent as fast as the driver takes them while the other channel receives: every frame
// arrives, in order, and the receiving adapter's FIFO never overflowed.
TEST_P(Burst, HundredThousandFramesArriveCompleteAndInOrder) {
  constexpr uint32_t FRAMES = 100000;
  const canalHandle sending = channels_.open(GetParam().from);
  const canalHandle receiving = channels_.open(GetParam().to);
  ASSERT_NE(sending, 0);
  ASSERT_NE(receiving, 0);
  // Read before the receiver thread starts and before any frame is sent, so the whole burst falls
  // between the two snapshots.
  const canalStatistics before = statisticsOf(receiving);
  std::atomic<uint32_t> received{0};
  std::atomic<uint32_t> outOfOrder{0};
  std::thread receiver([&] {
    canalMsg message{};
    // The count is tested first, so the loop ends after the last frame without one more wait. If
    // frames are lost, the receive times out, the thread ends and the join below returns.
    while (received.load() < FRAMES &&
           CanalBlockingReceive(receiving, &message, RECEIVE_WAIT_MS) == CANAL_ERROR_SUCCESS) {
      uint32_t number = 0;
      std::memcpy(&number, message.data, sizeof number);
      // The number of frames received so far is the number expected next. One lost frame therefore
      // marks all later ones: without number 5, number 6 arrives at count 5, and 6 to 99999 give
      // 99994 mismatches.
      if (number != received.load() || message.id != (number & 0x1FFFFFFF)) {
        outOfOrder.fetch_add(1);
      }
      received.fetch_add(1);
    }
  });
  uint32_t refused = 0;
  for (uint32_t number = 0; number < FRAMES; ++number) {
    // The four zero bytes set the payload length to that of the number copied over them. The
    // number also serves as the id, and the mask leaves it unchanged because 99999 is far below
    // 2^29.
    canalMsg message = canalMessage(CANAL_IDFLAG_EXTENDED, number & 0x1FFFFFFF, {0, 0, 0, 0});
    std::memcpy(message.data, &number, sizeof number);
    // Refusals are counted, not asserted: an ASSERT would return while the receiver thread is
    // still joinable, and destroying such a std::thread ends the program.
    if (CanalSend(sending, &message) != CANAL_ERROR_SUCCESS) {
      ++refused;
    }
  }
  receiver.join();
  EXPECT_EQ(refused, 0u);
  EXPECT_EQ(received.load(), FRAMES);
  EXPECT_EQ(outOfOrder.load(), 0u);
  const canalStatistics after = statisticsOf(receiving);
  EXPECT_EQ(after.cntReceiveFrames - before.cntReceiveFrames, FRAMES);
  EXPECT_EQ(after.cntOverruns, before.cntOverruns);
}

// The last argument names the cases, as in
// EachWay/Burst.HundredThousandFramesArriveCompleteAndInOrder/FirstToSecond; gtest needs these
// names to be unique.
INSTANTIATE_TEST_SUITE_P(
    EachWay, Burst,
    ::testing::Values(BurstDirection{"FirstToSecond", OPEN_FIRST_ADAPTER, OPEN_SECOND_ADAPTER},
                      BurstDirection{"SecondToFirst", OPEN_SECOND_ADAPTER, OPEN_FIRST_ADAPTER}),
    [](const ::testing::TestParamInfo<BurstDirection> &info) { return info.param.name; });

// Two threads close the same handle at once, and exactly one may succeed. How they interleave
// varies from run to run, hence the rounds.
TEST_F(RealStack, OneOfTwoSimultaneousClosesClosesTheChannel) {
  constexpr int ROUNDS = 10;
  for (int round = 0; round < ROUNDS; ++round) {
    // Opened without channels_, since the threads below call CanalClose on the handle themselves.
    const canalHandle handle = CanalOpen(OPEN_FIRST_ADAPTER, 0);
    ASSERT_NE(handle, 0) << "round " << round;
    std::atomic<int> arrived{0};
    int32_t results[2] = {-1, -1};
    auto closeTogether = [&](int slot) {
      arrived.fetch_add(1);
      // Neither thread goes on until both have arrived, so the two closes start as nearly together
      // as possible.
      while (arrived.load() < 2) {
        std::this_thread::yield();
      }
      // Each thread writes its own slot, so no lock is needed; the join makes the other thread's
      // result visible here.
      results[slot] = CanalClose(handle);
    };
    std::thread other(closeTogether, 1);
    closeTogether(0);
    other.join();
    // Either thread may win. Sorting puts the success first, so both outcomes meet the same two
    // checks.
    std::sort(std::begin(results), std::end(results));
    EXPECT_EQ(results[0], CANAL_ERROR_SUCCESS) << "round " << round;
    EXPECT_EQ(results[1], CANAL_ERROR_MEMORY) << "round " << round;
  }
  // A new open shows that the competing closes did not leave the adapter claimed.
  const canalHandle after = channels_.open(OPEN_FIRST_ADAPTER);
  EXPECT_NE(after, 0) << "the adapter opens as before";
}

} // namespace
} // namespace canalusb::qemu
