// The control exports over the process's simulated platform, and the driver on top of it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "backends/sim/sim_default_platform.h"
#include "canalusb/canal.h"
#include "canalusb/canalusb_sim.h"
#include "platform_helpers.h"
#include "sim_timing_variable.h"

namespace canalusb::sim {
namespace {

using testing::configureBlock;

// The platform is shared by the whole process, so the test starts from the default set and
// restores it at the end.
TEST(SimExportsTest, ControlExportsRefuseBadArguments) {
  ASSERT_EQ(canalusbSimReset(nullptr), 0);
  const unsigned char packet[65] = {};
  // A serial without a colon and number is refused, and the current set stays: SIM00001 still
  // answers below.
  EXPECT_EQ(canalusbSimReset("SIM00001"), -1);
  EXPECT_EQ(canalusbSimUnplug("NOSUCH01"), -1);
  EXPECT_EQ(canalusbSimUnplug(nullptr), -1);
  EXPECT_EQ(canalusbSimInject("NOSUCH01", packet, 18), -1);
  // One byte more than the 64 a packet can hold.
  EXPECT_EQ(canalusbSimInject("SIM00001", packet, 65), -1);
  // A null pointer is refused only when bytes are promised; with length 0 it is accepted.
  EXPECT_EQ(canalusbSimInject("SIM00001", nullptr, 1), -1);
  EXPECT_EQ(canalusbSimInject("SIM00001", nullptr, 0), 0);
  EXPECT_EQ(canalusbSimSetResult("NOSUCH01", 0x01, 1), -1);
  EXPECT_EQ(canalusbSimSetResult("SIM00002", 0x01, 0), 0);
  EXPECT_EQ(canalusbSimReset("A1B2C3D4:7"), 0);
  EXPECT_EQ(canalusbSimInject("SIM00001", packet, 18), -1) << "replaced by the new set";
  EXPECT_EQ(canalusbSimReset(nullptr), 0);
}

TEST(SimExportsTest, ChannelOpensSendsAndReceivesThroughTheSimulatedAdapters) {
  ASSERT_EQ(canalusbSimReset(nullptr), 0);
  const canalHandle a = CanalOpen("1;SIM00001;500", 0);
  ASSERT_NE(a, 0);
  const canalHandle b = CanalOpen("2;SIM00002;500", 0);
  ASSERT_NE(b, 0);
  // A reset would replace the adapters under the two open channels, so it is refused until both
  // are closed; the same call succeeds at the end of the test.
  EXPECT_EQ(canalusbSimReset(nullptr), -1) << "channels are open";

  canalMsg sent{};
  sent.flags = CANAL_IDFLAG_EXTENDED;
  sent.id = 0x1234567;
  sent.sizeData = 3;
  // data[1] and the bytes past sizeData stay zero, and the comparison below covers all 8, so stray
  // bytes in the received message would show too.
  sent.data[0] = 0xAA;
  sent.data[2] = 0xCC;
  ASSERT_EQ(CanalSend(a, &sent), CANAL_ERROR_SUCCESS);
  canalMsg got{};
  ASSERT_EQ(CanalBlockingReceive(b, &got, 5000), CANAL_ERROR_SUCCESS);
  EXPECT_EQ(got.flags, CANAL_IDFLAG_EXTENDED);
  EXPECT_EQ(got.id, 0x1234567u);
  EXPECT_EQ(got.sizeData, 3);
  EXPECT_EQ(std::memcmp(got.data, sent.data, 8), 0);

  canalStatistics stats{};
  ASSERT_EQ(CanalGetStatistics(b, &stats), CANAL_ERROR_SUCCESS);
  EXPECT_EQ(stats.cntReceiveFrames, 1u);
  EXPECT_EQ(stats.cntReceiveData, 3u);
  uint32_t value = 0;
  ASSERT_EQ(CanalGetVidPid(a, &value), CANAL_ERROR_SUCCESS);
  // Vendor 0x1209 in the upper half, product 0x0001 in the lower.
  EXPECT_EQ(value, 0x12090001u);

  // Forces a failing result for request 0x04, which makes the stop below fail. It is set back to 0
  // before CanalClose, whose own sequence stops the adapter as well.
  ASSERT_EQ(canalusbSimSetResult("SIM00001", 0x04, 1), 0);
  EXPECT_EQ(CanalInterfaceStop(a), CANAL_ERROR_COMMUNICATION);
  ASSERT_EQ(canalusbSimSetResult("SIM00001", 0x04, 0), 0);
  EXPECT_EQ(CanalClose(a), CANAL_ERROR_SUCCESS);
  EXPECT_EQ(CanalClose(b), CANAL_ERROR_SUCCESS);
  EXPECT_EQ(canalusbSimReset(nullptr), 0);
}

// A process that dies with its channel open leaves the adapter started; the next open stops
// and deconfigures it before configuring it again.
TEST(SimExportsTest, OpenRecoversAnAdapterLeftStarted) {
  ASSERT_EQ(canalusbSimReset(nullptr), 0);
  // The setup goes straight to the platform instead of through CanalOpen, because closing a
  // channel would stop the adapter and undo the state wanted here.
  SimPlatform &platform = simPlatform();
  DeviceFileHandle file = nullptr;
  InterfaceHandle handle = nullptr;
  ASSERT_TRUE(platform.openDeviceFile(testing::pathOf("SIM00001").c_str(), &file).ok);
  ASSERT_TRUE(platform.initialize(file, &handle).ok);
  std::vector<uint8_t> block = configureBlock(7, 2, 5); // 1000 kbit/s
  ASSERT_TRUE(platform
                  .controlTransfer(handle, {REQUEST_TYPE_OUT, REQUEST_CONFIGURE, 0, 0, 9},
                                   block.data(), 9, nullptr)
                  .ok);
  ASSERT_TRUE(
      platform
          .controlTransfer(handle, {REQUEST_TYPE_OUT, REQUEST_START, 0, 0, 0}, nullptr, 0, nullptr)
          .ok);
  // The handles are released without a stop request, so the adapter stays started at 1000 kbit/s.
  platform.free(handle);
  platform.closeDeviceFile(file);

  const canalHandle channel = CanalOpen("1;SIM00001;500", 0);
  ASSERT_NE(channel, 0);
  // Both rates use prescaler 5, so tseg1 tells them apart: 7 from the setup above, 14 once the
  // open has configured the adapter again.
  BitTiming timing;
  uint8_t state = 0;
  ASSERT_TRUE(platform.withAdapterModel("SIM00001", [&](AdapterModel &m) {
    timing = m.bitTiming();
    state = m.state();
  }));
  EXPECT_EQ(state, STATE_STARTED);
  EXPECT_EQ(timing.prescaler, 5);
  EXPECT_EQ(timing.tseg1, 14) << "configured anew for 500 kbit/s";
  EXPECT_EQ(CanalClose(channel), CANAL_ERROR_SUCCESS);
  // The model is looked up by serial, so its state can still be read after the channel is closed.
  ASSERT_TRUE(platform.withAdapterModel("SIM00001", [&](AdapterModel &m) { state = m.state(); }));
  EXPECT_EQ(state, STATE_UNCONFIGURED) << "the close sequence stops and deconfigures";
}

} // namespace
} // namespace canalusb::sim

namespace canalusb::sim {
namespace {

// In either timing: a receive blocked without limit ends with 13 when the adapter is
// unplugged; once it is plugged in again, a new channel opens and frames flow.
TEST(SimExportsReplugTest, BlockedReceiveEndsAtUnplugAndANewOpenWorksAfterReplug) {
  for (const char *timing : {"none", "bus"}) {
    // The variable matters only while the reset makes the new adapter set, so it is changed again
    // straight after.
    testing::setSimTimingVariable(timing);
    ASSERT_EQ(canalusbSimReset(nullptr), 0) << timing;
    testing::setSimTimingVariable("");
    const canalHandle a = CanalOpen("1;SIM00001;500", 0);
    const canalHandle b = CanalOpen("2;SIM00002;500", 0);
    ASSERT_NE(a, 0);
    ASSERT_NE(b, 0);
    // Starts at -1 so that a result the thread never stored cannot pass for one of the expected
    // codes; atomic because the receiver thread writes it.
    std::atomic<int32_t> result{-1};
    std::thread receiver([&] {
      canalMsg msg{};
      result = CanalBlockingReceive(a, &msg, 0xFFFFFFFF);
    });
    // Gives the receiver time to block, so that the unplug ends a wait already under way.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(canalusbSimUnplug("SIM00001"), 0);
    // The join has no time limit: a receive that missed the unplug would hang the test here.
    receiver.join();
    EXPECT_EQ(result.load(), CANAL_ERROR_HARDWARE) << timing;
    EXPECT_EQ(canalusbSimReplug("SIM00001"), 0);
    // The channel from before the unplug is closed first, and a new one is then opened on the same
    // serial.
    EXPECT_EQ(CanalClose(a), CANAL_ERROR_SUCCESS);

    const canalHandle again = CanalOpen("1;SIM00001;500", 0);
    ASSERT_NE(again, 0) << timing;
    canalMsg sent{};
    sent.id = 0x42;
    sent.sizeData = 1;
    ASSERT_EQ(CanalSend(b, &sent), CANAL_ERROR_SUCCESS);
    canalMsg got{};
    ASSERT_EQ(CanalBlockingReceive(again, &got, 5000), CANAL_ERROR_SUCCESS) << timing;
    EXPECT_EQ(got.id, 0x42u);
    // 99 is a value the export has to overwrite. A count of 0 shows that the reopened channel's
    // adapter acknowledged the frame: under bus timing a failed attempt adds 8 and a success takes
    // off only 1. The receive counter is not wanted, and null is accepted for it.
    unsigned int transmitErrors = 99;
    EXPECT_EQ(canalusbSimGetErrorCounters("SIM00002", &transmitErrors, nullptr), 0);
    EXPECT_EQ(transmitErrors, 0u) << timing;
    EXPECT_EQ(CanalClose(again), CANAL_ERROR_SUCCESS);
    EXPECT_EQ(CanalClose(b), CANAL_ERROR_SUCCESS);
  }
  EXPECT_EQ(canalusbSimReset(nullptr), 0);
}

// CanalGetStatus shows the error states in CANAL's bus-state bits.
TEST(SimExportsReplugTest, StatusShowsTheErrorStates) {
  ASSERT_EQ(canalusbSimReset(nullptr), 0);
  const canalHandle a = CanalOpen("1;SIM00001;500", 0);
  ASSERT_NE(a, 0);
  // The counts lie in the four ranges: below 96, from 96 (warning), from 128 (passive) and 256
  // (bus off). One state bit shows at a time, so 130 gives 0x40000000 without the warning bit. Bus
  // off stays last, because the stop and start after the loop recover from it.
  const struct {
    unsigned int transmit;
    uint32_t bits;
  } cases[] = {{0, 0}, {100, 0x20000000}, {130, 0x40000000}, {256, 0x80000000}};
  for (const auto &c : cases) {
    ASSERT_EQ(canalusbSimSetErrorCounters("SIM00001", c.transmit, 0), 0);
    canalStatus status{};
    ASSERT_EQ(CanalGetStatus(a, &status), CANAL_ERROR_SUCCESS);
    // The top three bits carry the bus state and the low byte the adapter state, so each is masked
    // out and checked by itself.
    EXPECT_EQ(status.channel_status & 0xE0000000u, c.bits) << c.transmit;
    EXPECT_EQ(status.channel_status & 0xFFu, 2u) << "started";
  }
  EXPECT_EQ(CanalInterfaceStop(a), CANAL_ERROR_SUCCESS);
  EXPECT_EQ(CanalInterfaceStart(a), CANAL_ERROR_SUCCESS);
  canalStatus status{};
  ASSERT_EQ(CanalGetStatus(a, &status), CANAL_ERROR_SUCCESS);
  // The whole word is compared this time, so a bus-state bit left over from the last case would
  // fail.
  EXPECT_EQ(status.channel_status, 2u) << "stop and start leave bus off";
  EXPECT_EQ(CanalClose(a), CANAL_ERROR_SUCCESS);
}

} // namespace
} // namespace canalusb::sim
