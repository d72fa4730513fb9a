// The paced bus shared by processes, with several buses of one name in this process standing
// in for the processes, each with its own registration, socket and threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backends/sim/frame_bits.h"
#include "backends/sim/paced_link.h"
#include "backends/sim/sim_adapter.h"
#include "backends/sim/timed_bus.h"
#include "model_helpers.h"
#include "private_runtime_dir.h"
#include "read_frames.h"

namespace canalusb::sim {
namespace {

using testing::configureBlock;
using testing::frameId;
using testing::frameTimestamp;
using testing::makeFrame;
using testing::startModel;
using Clock = std::chrono::steady_clock;

constexpr auto PATIENCE = std::chrono::seconds(10); // only a hang reaches it
// Long enough for every member to have announced the bit rates it listens at.
constexpr auto ANNOUNCED = std::chrono::milliseconds(200);

// One adapter on a paced bus of its own, as in a process of its own, at 10 kbit/s (or the
// prescaler given): a frame lasts milliseconds, far longer than an announcement takes even
// on a busy machine.
struct Member {
  std::unique_ptr<SimAdapter> adapter;
  std::unique_ptr<TimedBus> bus;
  std::atomic<uint64_t> token{1};

  explicit Member(const std::string &serial, uint16_t prescaler = 250) {
    adapter = std::make_unique<SimAdapter>(makeAdapterConfig(serial, 1), u"path");
    bus = std::make_unique<TimedBus>(std::vector<SimAdapter *>{adapter.get()},
                                     makeProcessPacedLink("paced"));
    adapter->attachBus(bus.get());
    bus->setInUse(true);
    adapter->withModel(
        [&](AdapterModel &model) { startModel(model, configureBlock(14, 5, prescaler)); });
  }
  ~Member() { bus->setInUse(false); }

  void send(const BusFrame &frame) {
    ASSERT_EQ(adapter->write(frame.bytes, FRAME_BYTES, 5000).status, TransferStatus::Ok);
  }

  std::vector<std::vector<uint8_t>> receive(size_t count) {
    return testing::readFrames(*adapter, token, count, 50, PATIENCE);
  }

  ErrorCounters counters() {
    ErrorCounters out;
    adapter->withModel([&](AdapterModel &model) { out = model.errorCounters(); });
    return out;
  }
};

class PacedProcessBusTest : public testing::PrivateRuntimeDirTest {};

// A member of another process acknowledges, receives each frame stamped with its end, and
// a frame of another process keeps the bus busy.
TEST_F(PacedProcessBusTest, FramesCrossProcessesAcknowledgedAndInOneBusTime) {
  Member a("A");
  Member c("C");
  Member listener("L");
  std::this_thread::sleep_for(ANNOUNCED);
  constexpr uint32_t EACH = 20;
  std::vector<BusFrame> sent;
  std::thread other([&] {
    for (uint32_t k = 0; k < EACH; ++k) {
      c.send(makeFrame(0x400 + k, 8));
    }
  });
  for (uint32_t k = 0; k < EACH; ++k) {
    a.send(makeFrame(0x200 + k, 8));
  }
  other.join();
  auto frames = listener.receive(2 * EACH);
  ASSERT_EQ(frames.size(), 2 * EACH);
  EXPECT_EQ(a.counters().transmit, 0u) << "acknowledged by the other processes";
  EXPECT_EQ(c.counters().transmit, 0u);

  // Each sender's frames arrive in its order.
  std::vector<uint32_t> fromA;
  for (const auto &frame : frames) {
    if (frameId(frame.data()) < 0x400) {
      fromA.push_back(frameId(frame.data()));
    }
  }
  EXPECT_TRUE(std::is_sorted(fromA.begin(), fromA.end()));
  EXPECT_EQ(fromA.size(), EACH);

  // One frame at a time: by their ends, frames lie at least a wire length apart (100 us a
  // bit at 10 kbit/s), but for the rare pair whose announcement came too late (a machine
  // busy enough to hold a thread back for a frame's time); two processes sending at once
  // all along would overlap in half the pairs and span half the time.
  std::sort(frames.begin(), frames.end(), [](const auto &x, const auto &y) {
    return frameTimestamp(x.data()) < frameTimestamp(y.data());
  });
  uint32_t overlapping = 0;
  uint64_t busMicros = 0;
  for (size_t k = 0; k < frames.size(); ++k) {
    BusFrame frame;
    std::copy(frames[k].begin(), frames[k].end(), frame.bytes);
    const uint32_t micros = wireLength(frame).total * 100;
    busMicros += micros;
    if (k != 0 &&
        frameTimestamp(frames[k].data()) - frameTimestamp(frames[k - 1].data()) + 1 < micros) {
      ++overlapping;
    }
  }
  EXPECT_LE(overlapping, frames.size() / 4);
  const uint32_t span = frameTimestamp(frames.back().data()) - frameTimestamp(frames[0].data());
  EXPECT_GE(span, busMicros * 3 / 4) << "the two senders shared the bus";
}

// Without a listener anywhere a sender's frames fail; a member of another process at the
// same bit rate is enough to acknowledge them. At 5 kbit/s the sender stays past warning and
// short of bus off for about 300 ms, time for the other process to announce itself.
TEST_F(PacedProcessBusTest, AcknowledgementNeedsAListenerInSomeProcess) {
  constexpr uint16_t RATE_5K = 500;
  Member a("A", RATE_5K);
  a.send(makeFrame(0x1, 0));
  const auto deadline = Clock::now() + PATIENCE;
  while (a.counters().transmit < 96 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GE(a.counters().transmit, 96u);
  Member b("B", RATE_5K);
  const auto frames = b.receive(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frameId(frames[0].data()), 0x1u);
  // The sender learns of its success when the frame ends, as the receiver does.
  const auto settled = Clock::now() + PATIENCE;
  while (a.counters().transmit % 8 != 7 && Clock::now() < settled) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(a.counters().transmit % 8, 7u) << "failures of 8 each, then one success of 1";
  EXPECT_LT(a.counters().transmit, 255u);
}

} // namespace
} // namespace canalusb::sim
