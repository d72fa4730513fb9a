// The paced bus (CANALUSB_SIM_TIMING=bus) through the platform seam: pacing and timestamps,
// arbitration, acknowledgement and error states, bit-rate mismatch and phantom nodes. Bit
// rates are chosen per case so that each test runs in a fraction of a second; time bounds
// are generous, the pacing figures themselves are the benchmark's (bench/sim_timing).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "backends/sim/frame_bits.h"
#include "backends/sim/timed_bus.h"
#include "platform_helpers.h"
#include "sim_timing_variable.h"

namespace canalusb::sim {
namespace {

using testing::configureBlock;
using testing::frameId;
using testing::frameTimestamp;
using testing::makeFrame;
using Clock = std::chrono::steady_clock;
using testing::OpenAdapter;

// Bit timings (tseg1, tseg2, prescaler) for 50 MHz / (prescaler x (1 + tseg1 + tseg2)).
struct Rate {
  uint8_t tseg1;
  uint8_t tseg2;
  uint16_t prescaler;
  uint32_t bitKey() const { return prescaler * (1u + tseg1 + tseg2); }
};
constexpr Rate RATE_1000K{7, 2, 5};
constexpr Rate RATE_500K{14, 5, 5};
constexpr Rate RATE_2500{14, 5, 1000}; // 2.5 kbit/s

constexpr auto PATIENCE = std::chrono::seconds(10); // only a hang reaches it

class PacedBusTest : public testing::SimPlatformFixture {
protected:
  void SetUp() override {
    testing::setSimTimingVariable("bus");
    SimPlatformFixture::SetUp(); // the adapter set reads the variable when it is made
    testing::setSimTimingVariable(nullptr);
  }

  void startAt(InterfaceHandle handle, Rate rate) {
    start(handle, rate.tseg1, rate.tseg2, rate.prescaler);
  }

  ErrorCounters counters(const char *serial) {
    ErrorCounters out;
    EXPECT_EQ(platform.getErrorCounters(serial, &out.transmit, &out.receive), 0);
    return out;
  }

  // The next count frames to arrive, in order; fewer if they do not come in time.
  std::vector<std::vector<uint8_t>> receive(InterfaceHandle handle, size_t count,
                                            Clock::duration patience = PATIENCE) {
    setReadTimeout(handle, 20);
    std::vector<std::vector<uint8_t>> frames;
    const auto deadline = Clock::now() + patience;
    std::vector<uint8_t> packet;
    while (frames.size() < count && Clock::now() < deadline) {
      if (read(handle, packet).ok) {
        for (size_t at = 0; at + FRAME_BYTES <= packet.size(); at += FRAME_BYTES) {
          frames.emplace_back(packet.begin() + static_cast<std::ptrdiff_t>(at),
                              packet.begin() + static_cast<std::ptrdiff_t>(at + FRAME_BYTES));
        }
      }
    }
    return frames;
  }

  // A phantom node of the highest priority holds the bus at bitRate, so that frames queued
  // meanwhile wait, whatever the pace of the writer; releaseBus lets them go. Returns once
  // the listener has seen the holder on the bus.
  void holdBus(uint32_t bitRate, InterfaceHandle listener) {
    ASSERT_EQ(platform.setPhantom(0, bitRate, 0, HOLDER_ID, 8, MAX_PHANTOM_RATE), 0);
    const auto deadline = Clock::now() + PATIENCE;
    for (;;) {
      const auto frames = receive(listener, 1);
      if (!frames.empty() && frames[0][0] == 0 && frameId(frames[0].data()) == HOLDER_ID) {
        return;
      }
      ASSERT_LT(Clock::now(), deadline) << "the holder never reached the listener";
    }
  }
  void releaseBus() { ASSERT_EQ(platform.setPhantom(0, 0, 0, 0, 0, 0), 0); }

  // The next count frames but the holder's.
  std::vector<std::vector<uint8_t>> receiveAfterHold(InterfaceHandle handle, size_t count) {
    std::vector<std::vector<uint8_t>> frames;
    const auto deadline = Clock::now() + PATIENCE;
    while (frames.size() < count && Clock::now() < deadline) {
      for (auto &frame : receive(handle, 1)) {
        if (frame[0] != 0 || frameId(frame.data()) != HOLDER_ID) {
          frames.push_back(std::move(frame));
        }
      }
    }
    return frames;
  }
  static constexpr uint32_t HOLDER_ID = 0x000;

  // Waits until the status word has all of bits; false when it does not come.
  bool waitForStatus(InterfaceHandle handle, uint32_t bits) {
    const auto deadline = Clock::now() + PATIENCE;
    while ((statusWord(handle) & bits) != bits) {
      if (Clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  }
};

// Frames queued together leave back to back: each ends one wire length after the one before
// it, in the receiver's clock.
TEST_F(PacedBusTest, FramesQueuedTogetherFollowEachOtherByTheirWireLengths) {
  const OpenAdapter a = open("AAAA0001");
  const OpenAdapter b = open("BBBB0002");
  startAt(a.handle, RATE_1000K);
  startAt(b.handle, RATE_1000K);
  holdBus(1000000, b.handle);
  std::vector<BusFrame> sent;
  for (uint32_t p = 0; p < TRANSMIT_QUEUE_FRAMES / MAX_FRAMES_PER_PACKET; ++p) {
    std::vector<BusFrame> packet;
    for (uint32_t k = 0; k < MAX_FRAMES_PER_PACKET; ++k) {
      packet.push_back(makeFrame(0x100 + static_cast<uint32_t>(sent.size()), 8));
      sent.push_back(packet.back());
    }
    ASSERT_TRUE(write(a.handle, packet).ok);
  }
  releaseBus();
  const auto frames = receiveAfterHold(b.handle, sent.size());
  ASSERT_EQ(frames.size(), sent.size());
  for (size_t k = 0; k < sent.size(); ++k) {
    EXPECT_EQ(frameId(frames[k].data()), frameId(sent[k].bytes)) << k;
    if (k != 0) {
      const int64_t gap = static_cast<int64_t>(frameTimestamp(frames[k].data())) -
                          static_cast<int64_t>(frameTimestamp(frames[k - 1].data()));
      // 1 bit = 1 us at 1 Mbit/s.
      EXPECT_NEAR(gap, static_cast<int64_t>(wireLength(sent[k]).total), 1) << "frame " << k;
    }
  }
}

// A writer of more than the adapter's queue holds is held to the bus's pace, and no frame
// ever ends sooner after the one before it than its wire length.
TEST_F(PacedBusTest, AWriterIsHeldToThePaceOfTheBus) {
  const OpenAdapter a = open("AAAA0001");
  const OpenAdapter b = open("BBBB0002");
  startAt(a.handle, RATE_1000K);
  startAt(b.handle, RATE_1000K);
  constexpr uint32_t PACKETS = 100;
  std::vector<BusFrame> sent;
  const auto begin = Clock::now();
  for (uint32_t p = 0; p < PACKETS; ++p) {
    std::vector<BusFrame> packet;
    for (uint32_t k = 0; k < MAX_FRAMES_PER_PACKET; ++k) {
      packet.push_back(makeFrame(0x100 + static_cast<uint32_t>(sent.size()) % 0x700, 8));
      sent.push_back(packet.back());
    }
    ASSERT_TRUE(write(a.handle, packet).ok);
  }
  const auto writesDone = Clock::now();
  const auto frames = receive(b.handle, sent.size());
  const auto elapsed = Clock::now() - begin;
  ASSERT_EQ(frames.size(), sent.size());

  uint64_t busMicros = 0;
  uint64_t heldMicros = 0; // the frames that had to leave before the last write was taken
  for (size_t k = 0; k < sent.size(); ++k) {
    EXPECT_EQ(frameId(frames[k].data()), frameId(sent[k].bytes)) << k;
    const uint32_t bits = wireLength(sent[k]).total;
    busMicros += bits;
    if (k < sent.size() - TRANSMIT_QUEUE_FRAMES) {
      heldMicros += bits;
    }
    if (k != 0) {
      EXPECT_GE(frameTimestamp(frames[k].data()) - frameTimestamp(frames[k - 1].data()) + 1, bits)
          << "frame " << k;
    }
  }
  const auto micros = [](Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  };
  EXPECT_GE(micros(elapsed), static_cast<int64_t>(busMicros) * 99 / 100);
  EXPECT_GE(micros(writesDone - begin), static_cast<int64_t>(heldMicros) * 95 / 100)
      << "the writer waits for room in the adapter's queue";
}

// Three senders queue one frame each while the bus is held; when it is free they go out in
// arbitration order, whatever order they were written in.
TEST_F(PacedBusTest, FramesReleasedTogetherGoOutInArbitrationOrder) {
  constexpr uint8_t EXT = FRAME_FLAG_EXTENDED;
  constexpr uint8_t RTR = FRAME_FLAG_REMOTE;
  struct Case {
    const char *what;
    BusFrame frames[3];   // written by B, C, D in this order
    uint32_t expected[3]; // indexes into frames, in the order they reach the listener
  };
  const Case cases[] = {
      {"lowest identifier first",
       {makeFrame(0x300, 1), makeFrame(0x100, 1), makeFrame(0x200, 1)},
       {1, 2, 0}},
      {"standard data, standard remote, extended",
       {makeFrame(0x123u << 18, 1, EXT), makeFrame(0x123, 1, RTR), makeFrame(0x123, 1)},
       {2, 1, 0}},
      {"an extended frame with a lower base beats a standard one",
       {makeFrame(0x010, 0), makeFrame(0x00F, 0), makeFrame(0x3FFFF, 0, EXT)},
       {2, 1, 0}},
  };
  const OpenAdapter senders[] = {open("BBBB0002"), open("CCCC0003"), open("DDDD0004")};
  const OpenAdapter listener = open("EEEE0005");
  for (const OpenAdapter &adapter : {senders[0], senders[1], senders[2], listener}) {
    startAt(adapter.handle, RATE_1000K);
  }
  for (const Case &c : cases) {
    holdBus(1000000, listener.handle);
    for (int k = 0; k < 3; ++k) {
      ASSERT_TRUE(write(senders[k].handle, {c.frames[k]}).ok);
    }
    releaseBus();
    const auto frames = receiveAfterHold(listener.handle, 3);
    ASSERT_EQ(frames.size(), 3u) << c.what;
    for (int k = 0; k < 3; ++k) {
      const BusFrame &want = c.frames[c.expected[k]];
      EXPECT_EQ(frameId(frames[k].data()), frameId(want.bytes)) << c.what << ", place " << k;
      EXPECT_EQ(frames[k][0], want.bytes[0]) << c.what << ", place " << k;
    }
  }
}

// Alone at 2.5 kbit/s a frame fails about every 30 ms: the sender goes error warning (at its
// 12th failure), error passive (16th) and would be bus off at the 32nd, 600 ms later; a
// second node that starts once it is past warning acknowledges the next attempt.
TEST_F(PacedBusTest, ALoneSenderGoesWarningAndPassiveUntilASecondNodeJoins) {
  const OpenAdapter a = open("AAAA0001");
  const OpenAdapter b = open("BBBB0002");
  startAt(a.handle, RATE_2500);
  ASSERT_TRUE(write(a.handle, {makeFrame(0x321, 2)}).ok);
  const auto deadline = Clock::now() + PATIENCE;
  while (counters("AAAA0001").transmit < ERROR_WARNING_LIMIT && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  EXPECT_NE(statusWord(a.handle) & (STATUS_BUS_WARNING | STATUS_ERROR_PASSIVE), 0u);
  startAt(b.handle, RATE_2500);
  const auto frames = receive(b.handle, 1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frameId(frames[0].data()), 0x321u);
  // The bus stores the frame at the receivers first and counts the success at the sender
  // after; a quick receiver can look in between.
  canalusb::sim::AdapterStatistics stats;
  const auto readStatistics = [&] {
    return platform.withAdapterModel("AAAA0001", [&](AdapterModel &m) { stats = m.statistics(); });
  };
  const auto counted = Clock::now() + PATIENCE;
  while (readStatistics() && stats.transmitFrames == 0 && Clock::now() < counted) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const ErrorCounters after = counters("AAAA0001");
  EXPECT_GE(after.transmit, 95u);
  EXPECT_LT(after.transmit, 255u);
  EXPECT_EQ(after.transmit % 8, 7u) << "failures of 8 each, then one success of 1";
  EXPECT_EQ(statusWord(a.handle) & STATUS_BUS_OFF, 0u);
  EXPECT_EQ(stats.transmitFrames, 1u) << "counted once, when it went through";
  EXPECT_EQ(stats.busWarnings, 1u);
  EXPECT_EQ(stats.busOff, 0u);
}

TEST_F(PacedBusTest, ALoneSenderEndsBusOffAndStopAndStartRecover) {
  const OpenAdapter a = open("AAAA0001");
  const OpenAdapter b = open("BBBB0002");
  startAt(a.handle, RATE_1000K);
  ASSERT_TRUE(write(a.handle, {makeFrame(0x10, 8), makeFrame(0x11, 8)}).ok);
  ASSERT_TRUE(waitForStatus(a.handle, STATUS_BUS_OFF));
  EXPECT_EQ(statusWord(a.handle) & (STATUS_BUS_WARNING | STATUS_ERROR_PASSIVE), 0u)
      << "one state bit at a time";
  EXPECT_EQ(counters("AAAA0001").transmit, BUS_OFF_TRANSMIT_ERRORS);
  canalusb::sim::AdapterStatistics stats;
  ASSERT_TRUE(
      platform.withAdapterModel("AAAA0001", [&](AdapterModel &m) { stats = m.statistics(); }));
  EXPECT_EQ(stats.busWarnings, 1u);
  EXPECT_EQ(stats.busOff, 1u);
  EXPECT_EQ(stats.transmitFrames, 0u);

  startAt(b.handle, RATE_1000K);
  ASSERT_TRUE(write(a.handle, {makeFrame(0x12, 8)}).ok) << "taken and dropped while bus off";
  EXPECT_TRUE(receive(b.handle, 1, std::chrono::milliseconds(50)).empty())
      << "a bus-off adapter sends nothing, its queue included";

  ASSERT_EQ(command(a.handle, REQUEST_STOP), 0);
  ASSERT_EQ(command(a.handle, REQUEST_START), 0);
  EXPECT_EQ(statusWord(a.handle), STATE_STARTED);
  EXPECT_EQ(counters("AAAA0001").transmit, 0u);
  ASSERT_TRUE(write(a.handle, {makeFrame(0x13, 8)}).ok);
  const auto frames = receive(b.handle, 1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frameId(frames[0].data()), 0x13u);
}

// A receiver at another bit rate gets an error frame and counts it; one at the sender's
// rate gets the frame, which it acknowledges.
TEST_F(PacedBusTest, AReceiverAtAnotherBitRateGetsErrorFrames) {
  const OpenAdapter a = open("AAAA0001");
  const OpenAdapter wrong = open("BBBB0002");
  const OpenAdapter right = open("CCCC0003");
  startAt(a.handle, RATE_500K);
  startAt(wrong.handle, RATE_1000K);
  startAt(right.handle, RATE_500K);
  ASSERT_TRUE(write(a.handle, {makeFrame(0x1, 1), makeFrame(0x2, 2)}).ok);
  const auto good = receive(right.handle, 2);
  ASSERT_EQ(good.size(), 2u);
  const auto errors = receive(wrong.handle, 2);
  ASSERT_EQ(errors.size(), 2u);
  for (size_t k = 0; k < 2; ++k) {
    EXPECT_EQ(errors[k][0], 0x04) << "the status-message flag";
    EXPECT_EQ(frameId(errors[k].data()), 0u);
    EXPECT_EQ(errors[k][5], 0);
    EXPECT_EQ(frameTimestamp(errors[k].data()) - frameTimestamp(errors[0].data()),
              frameTimestamp(good[k].data()) - frameTimestamp(good[0].data()))
        << "stamped when the frame ended";
  }
  EXPECT_EQ(counters("BBBB0002").receive, 2u);
  EXPECT_EQ(counters("AAAA0001").transmit, 0u);
}

TEST_F(PacedBusTest, APhantomNodeLoadsTheBusAndAcknowledges) {
  const OpenAdapter a = open("AAAA0001");
  const OpenAdapter b = open("BBBB0002");
  startAt(b.handle, RATE_500K);
  ASSERT_EQ(platform.setPhantom(0, 500000, FRAME_FLAG_EXTENDED, 0x1ABCDEF, 2, 1000), 0);
  const auto frames = receive(b.handle, 20);
  ASSERT_GE(frames.size(), 20u) << "whole packets: a few more may come";
  for (size_t k = 0; k < frames.size(); ++k) {
    EXPECT_EQ(frames[k][0], FRAME_FLAG_EXTENDED);
    EXPECT_EQ(frameId(frames[k].data()), 0x1ABCDEFu);
    EXPECT_EQ(frames[k][5], 2);
    if (k != 0) {
      EXPECT_GE(frameTimestamp(frames[k].data()) - frameTimestamp(frames[k - 1].data()), 999u)
          << "a thousand a second";
    }
  }
  // B stops: the phantom alone acknowledges A.
  ASSERT_EQ(command(b.handle, REQUEST_STOP), 0);
  startAt(a.handle, RATE_500K);
  ASSERT_TRUE(write(a.handle, {makeFrame(0x5, 1)}).ok);
  canalusb::sim::AdapterStatistics stats;
  const auto counted = Clock::now() + PATIENCE;
  while (platform.withAdapterModel("AAAA0001", [&](AdapterModel &m) { stats = m.statistics(); }) &&
         stats.transmitFrames == 0 && Clock::now() < counted) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  EXPECT_EQ(counters("AAAA0001").transmit, 0u);
  EXPECT_EQ(stats.transmitFrames, 1u);
  ASSERT_EQ(platform.setPhantom(0, 0, 0, 0, 0, 0), 0) << "removed";

  const struct {
    uint32_t node, bitRate, flags, id, length, rate;
  } refused[] = {
      {8, 500000, 0, 0x1, 0, 10},   {0, 0, 0, 0x1, 0, 10},
      {0, 3, 0, 0x1, 0, 10},        {0, 500000, 0x04, 0x1, 0, 10},
      {0, 500000, 0, 0x800, 0, 10}, {0, 500000, FRAME_FLAG_EXTENDED, 0x20000000, 0, 10},
      {0, 500000, 0, 0x1, 9, 10},   {0, 500000, 0, 0x1, 0, MAX_PHANTOM_RATE + 1},
  };
  for (const auto &r : refused) {
    EXPECT_EQ(platform.setPhantom(r.node, r.bitRate, r.flags, r.id, r.length, r.rate), -1)
        << r.node << " " << r.bitRate << " " << r.flags << " " << r.id << " " << r.length << " "
        << r.rate;
  }
}

} // namespace
} // namespace canalusb::sim
