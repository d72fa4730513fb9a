// libcanalusb.so against an adapter that stops serving a bulk pipe: its firmware, told so
// through the control channel, writes nothing to bulk IN, or reads nothing from bulk OUT,
// while its control requests are answered as before. The host's transfers then simply wait,
// as they do on a real adapter whose firmware has stalled its FIFO: no error, no packet.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "canal_message.h"
#include "channel_handles.h"
#include "gadget_control.h"
#include "guest_adapters.h"
#include "process_probe.h"

namespace canalusb::qemu {
namespace {

using namespace std::chrono_literals;
using canalusb::testing::canalMessage;
using canalusb::testing::ChannelHandles;
using Clock = std::chrono::steady_clock;

constexpr uint32_t TRANSMIT_QUEUE_LIMIT = 500000;
constexpr uint32_t RECEIVE_WAIT_MS = 5000;
// The process's CPU time over wall time while the driver waits on the silent pipe: its
// workers wake a few times a second, a worker spinning on a failed transfer takes a whole
// core (1.0). The bound is generous for an emulated guest.
constexpr double CPU_SHARE_LIMIT = 0.25;
constexpr auto CPU_WINDOW = 3s;
// CanalClose: 100 ms, and up to about 500 ms more for a transfer in progress; the rest is
// room for the emulated guest.
constexpr auto CLOSE_LIMIT = 2500ms;

double cpuShareWhileWaiting() {
  const double before = reliability::processCpuSeconds();
  const auto start = Clock::now();
  std::this_thread::sleep_for(CPU_WINDOW);
  const std::chrono::duration<double> wall = Clock::now() - start;
  return (reliability::processCpuSeconds() - before) / wall.count();
}

std::chrono::milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

canalStatistics statisticsOf(canalHandle handle) {
  canalStatistics statistics{};
  EXPECT_EQ(CanalGetStatistics(handle, &statistics), CANAL_ERROR_SUCCESS);
  return statistics;
}

class SilentPipe : public ::testing::Test {
protected:
  // "in" or "out" of the first adapter stops or goes.
  static std::string bulk(const char *pipe, const char *state) {
    return gadgetControl(std::string("bulk ") + FIRST_SERIAL + " " + pipe + " " + state);
  }
  void TearDown() override {
    EXPECT_EQ(bulk("in", "go"), "ok");
    EXPECT_EQ(bulk("out", "go"), "ok");
  }

  ChannelHandles channels_{&CanalOpen, &CanalClose};
};

// The frames reach the adapter but not the host: a timed receive times out, one without limit
// keeps waiting without spinning and gets them once the adapter writes again; closed while
// it waits, it answers 33 and the close 0.
TEST_F(SilentPipe, ReceivesWaitWhileBulkInIsSilentAndGetTheFramesWhenItComesBack) {
  const canalHandle receiving = channels_.open(OPEN_FIRST_ADAPTER);
  const canalHandle sending = channels_.open(OPEN_SECOND_ADAPTER);
  ASSERT_NE(receiving, 0);
  ASSERT_NE(sending, 0);
  ASSERT_EQ(bulk("in", "stop"), "ok");
  const uint32_t receivedBefore = statisticsOf(receiving).cntReceiveFrames;
  constexpr uint32_t FRAMES = 3;
  for (uint32_t k = 0; k < FRAMES; ++k) {
    const canalMsg m = canalMessage(CANAL_IDFLAG_EXTENDED, 0x100 + k, {static_cast<uint8_t>(k)});
    ASSERT_EQ(CanalSend(sending, &m), CANAL_ERROR_SUCCESS);
  }
  const auto deadline = Clock::now() + 10s;
  while (statisticsOf(receiving).cntReceiveFrames - receivedBefore < FRAMES &&
         Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(statisticsOf(receiving).cntReceiveFrames - receivedBefore, FRAMES)
      << "the frames reached the adapter";

  canalMsg got{};
  const auto timed = Clock::now();
  EXPECT_EQ(CanalBlockingReceive(receiving, &got, 1000), CANAL_ERROR_TIMEOUT);
  EXPECT_GE(since(timed), 990ms);
  EXPECT_LT(since(timed), 3000ms);
  EXPECT_EQ(CanalDataAvailable(receiving), 0);

  auto waiting = std::async(std::launch::async, [receiving] {
    canalMsg m{};
    const int32_t result = CanalBlockingReceive(receiving, &m, 0xFFFFFFFF);
    return std::make_pair(result, m.id);
  });
  EXPECT_LT(cpuShareWhileWaiting(), CPU_SHARE_LIMIT);
  ASSERT_EQ(waiting.wait_for(0s), std::future_status::timeout) << "the receive keeps waiting";
  ASSERT_EQ(bulk("in", "go"), "ok");
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready) << "the frames came";
  EXPECT_EQ(waiting.get(), std::make_pair(CANAL_ERROR_SUCCESS, 0x100u));
  for (uint32_t k = 1; k < FRAMES; ++k) {
    ASSERT_EQ(CanalBlockingReceive(receiving, &got, RECEIVE_WAIT_MS), CANAL_ERROR_SUCCESS);
    EXPECT_EQ(got.id, 0x100 + k);
  }

  ASSERT_EQ(bulk("in", "stop"), "ok");
  auto closed = std::async(std::launch::async, [receiving] {
    canalMsg m{};
    return CanalBlockingReceive(receiving, &m, 0xFFFFFFFF);
  });
  std::this_thread::sleep_for(200ms); // the receive is waiting by now
  const auto closing = Clock::now();
  EXPECT_EQ(channels_.close(receiving), CANAL_ERROR_SUCCESS);
  EXPECT_LT(since(closing), CLOSE_LIMIT);
  ASSERT_EQ(closed.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(closed.get(), CANAL_ERROR_NOT_OPEN);
}

// The transmit worker retries the packet it holds without spinning; the queue fills to its
// limit and then answers 9, a blocking send times out, and the close still answers 0 at once.
TEST_F(SilentPipe, SendsFillTheQueueWhileBulkOutIsSilentAndTheCloseStillAnswers) {
  ASSERT_EQ(bulk("out", "stop"), "ok");
  const canalHandle handle = channels_.open(OPEN_FIRST_ADAPTER);
  ASSERT_NE(handle, 0);
  const uint32_t transmittedBefore = statisticsOf(handle).cntTransmitFrames;
  const canalMsg m = canalMessage(CANAL_IDFLAG_STANDARD, 0x55, {1, 2});
  uint32_t queued = 0;
  int32_t result = CANAL_ERROR_SUCCESS;
  while (queued <= TRANSMIT_QUEUE_LIMIT + 10 &&
         (result = CanalSend(handle, &m)) == CANAL_ERROR_SUCCESS) {
    ++queued;
  }
  EXPECT_EQ(result, CANAL_ERROR_FIFO_FULL);
  // Besides the full queue, the worker holds the packet it is trying to write: one to three.
  EXPECT_GE(queued, TRANSMIT_QUEUE_LIMIT + 1);
  EXPECT_LE(queued, TRANSMIT_QUEUE_LIMIT + 3);

  const auto blocking = Clock::now();
  EXPECT_EQ(CanalBlockingSend(handle, &m, 200), CANAL_ERROR_TIMEOUT);
  EXPECT_GE(since(blocking), 190ms);
  EXPECT_LT(since(blocking), 2000ms);
  EXPECT_LT(cpuShareWhileWaiting(), CPU_SHARE_LIMIT);
  EXPECT_EQ(statisticsOf(handle).cntTransmitFrames, transmittedBefore) << "nothing left";

  const auto closing = Clock::now();
  EXPECT_EQ(channels_.close(handle), CANAL_ERROR_SUCCESS);
  EXPECT_LT(since(closing), CLOSE_LIMIT);

  ASSERT_EQ(bulk("out", "go"), "ok");
  const canalHandle sending = channels_.open(OPEN_FIRST_ADAPTER);
  const canalHandle receiving = channels_.open(OPEN_SECOND_ADAPTER);
  ASSERT_NE(sending, 0);
  ASSERT_NE(receiving, 0);
  const canalMsg after = canalMessage(CANAL_IDFLAG_STANDARD, 0x66, {3});
  ASSERT_EQ(CanalSend(sending, &after), CANAL_ERROR_SUCCESS);
  canalMsg got{};
  ASSERT_EQ(CanalBlockingReceive(receiving, &got, RECEIVE_WAIT_MS), CANAL_ERROR_SUCCESS)
      << "frames leave again once the adapter reads";
  EXPECT_EQ(got.id, 0x66u);
}

} // namespace
} // namespace canalusb::qemu
