// An adapter whose OUT pipe times out on every write, on the scriptable fake platform: the
// transmit worker keeps retrying the packet it holds without burning the CPU, delivers it
// intact once the pipe accepts again, and does not hold up the close.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <thread>

#include "channel/channel.h"
#include "fake_usb_platform.h"
#include "figures.h"
#include "process_probe.h"
#include "usb/frame_codec.h"

namespace canalusb::reliability {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::FakeUsbPlatform;
using testing::RequestScript;

constexpr uint8_t GET_DEVICE_ID = 0x17;
constexpr uint8_t GET_STATE = 0x22;
// Well above the few per cent that the retries cost, well below a worker spinning on a core.
constexpr double CPU_SHARE_LIMIT = 0.20;

canalMsg message(uint32_t id) {
  canalMsg m;
  std::memset(&m, 0, sizeof m);
  m.id = id;
  m.sizeData = 8;
  m.data[0] = static_cast<uint8_t>(id);
  return m;
}

std::vector<uint8_t> packetOf(std::initializer_list<uint32_t> ids) {
  std::vector<uint8_t> packet;
  for (uint32_t id : ids) {
    uint8_t frame[FRAME_SIZE];
    encodeFrame(message(id), frame);
    packet.insert(packet.end(), frame, frame + FRAME_SIZE);
  }
  return packet;
}

TEST(OutPipeTimeout, TheWorkerRetriesQuietlyDeliversIntactAndDoesNotHoldUpTheClose) {
  FakeUsbPlatform fake;
  fake.setInterfacePaths(
      {R"(\\?\usb#vid_1209&pid_0001#A1B2C3D4#{fd361109-858d-4f6f-81ee-aab5d6cbf06b})"});
  fake.script(GET_DEVICE_ID, RequestScript{.reply = {0, 0, 0, 7}});
  fake.script(GET_STATE, RequestScript{.reply = {0}});
  Channel channel(fake);
  ASSERT_TRUE(channel.open("7;A1B2C3D4;500", 0, 1));

  fake.failWrites(WIN32_ERROR_SEM_TIMEOUT, INT_MAX);
  for (uint32_t id : {1u, 2u, 3u}) {
    const canalMsg m = message(id);
    ASSERT_EQ(channel.send(&m), CANAL_ERROR_SUCCESS);
  }
  const auto firstTry = Clock::now();
  while (fake.writeCalls() == 0 && Clock::now() - firstTry < 5s) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_GT(fake.writeCalls(), 0);

  const int callsBefore = fake.writeCalls();
  const double cpuBefore = processCpuSeconds();
  const auto start = Clock::now();
  std::this_thread::sleep_for(1s);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpuShare = (processCpuSeconds() - cpuBefore) / seconds;
  const int retries = fake.writeCalls() - callsBefore;
  EXPECT_GT(retries, 0) << "the worker gave up on the packet";
  EXPECT_LT(cpuShare, CPU_SHARE_LIMIT);
  EXPECT_TRUE(fake.writtenPackets().empty());
  EXPECT_TRUE(channel.deviceAlive.load()) << "time-outs do not count as a lost adapter";

  // The packet held through the time-outs goes out first, then the messages queued behind it.
  fake.failWrites(WIN32_ERROR_SEM_TIMEOUT, 0);
  const std::vector<uint8_t> expected = packetOf({1, 2, 3});
  std::vector<uint8_t> written;
  const auto recovered = Clock::now();
  while (written.size() < expected.size() && Clock::now() - recovered < 5s) {
    std::this_thread::sleep_for(1ms);
    written.clear();
    for (const auto &record : fake.writtenPackets()) {
      written.insert(written.end(), record.packet.begin(), record.packet.end());
    }
  }
  EXPECT_EQ(written, expected);

  // Timing out again, with a packet in hand, when the channel is closed.
  fake.failWrites(WIN32_ERROR_SEM_TIMEOUT, INT_MAX);
  const canalMsg last = message(4);
  ASSERT_EQ(channel.send(&last), CANAL_ERROR_SUCCESS);
  const int callsNow = fake.writeCalls();
  const auto sent = Clock::now();
  while (fake.writeCalls() == callsNow && Clock::now() - sent < 5s) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_GT(fake.writeCalls(), callsNow);
  const auto closing = Clock::now();
  EXPECT_TRUE(channel.close());
  const double closeMs = std::chrono::duration<double, std::milli>(Clock::now() - closing).count();
  EXPECT_LT(closeMs, 1000.0);
  EXPECT_TRUE(channel.txThread.finished());
  EXPECT_TRUE(fake.allHandlesReleased());

  reportFigures("out_pipe_timeout", {{"retries_per_second", retries / seconds},
                                     {"cpu_percent_of_a_core", 100.0 * cpuShare},
                                     {"close_ms", closeMs}});
}

} // namespace
} // namespace canalusb::reliability
