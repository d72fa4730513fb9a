/*
 * Checks the arithmetic behind a bus load figure, from the bits of one frame to a percentage. The
 * bit rate comes from an open string and is 0 when none can be told. The meter keeps the previous
 * counters and time, so its samples must be taken in order and the first one only sets the
 * baseline.
 */
#include "common/bus_load.h"

#include <gtest/gtest.h>

namespace canaltool {
namespace {

TEST(BusLoad, FrameBitsCountWorstCaseStuffingAndNoDataInRemoteFrames) {
  // A standard frame of 8 bytes has 47 + 64 bits plus (34 + 64 - 1) / 4 = 24 stuff bits, 135 in
  // all; an extended one starts from 67 and 54 instead.
  struct Case {
    bool extended;
    bool remote;
    unsigned length;
    std::uint32_t bits;
  } cases[] = {
      {false, false, 0, 55}, {false, false, 8, 135}, {true, false, 0, 80},    {true, false, 8, 160},
      {false, true, 8, 55},  {true, true, 3, 80},    {false, false, 15, 135}, // clamped to 8
  };
  for (const Case &c : cases) {
    EXPECT_EQ(frameBits(c.extended, c.remote, c.length), c.bits)
        << c.extended << c.remote << c.length;
  }
  canalMsg message{};
  message.flags = CANAL_IDFLAG_EXTENDED;
  message.sizeData = 2;
  EXPECT_EQ(frameBits(message), 100u);
}

TEST(BusLoad, BitRateOfAnOpenStringAsTheDriverReadsIt) {
  // In the register form a bit lasts 1 + 13 + 2 = 16 quanta; 269 is 256 + 13, so it gives the same
  // rate.
  const std::pair<const char *, std::uint32_t> cases[] = {
      {"1;SIM00001;500", 500'000},
      {" 1 ; SIM00001 ; 1000 ", 1'000'000},
      {"1;;SIM00001;;125", 125'000},        // empty fields are skipped
      {"1;SIM00001;0;13;2;1;25", 125'000},  // 50 MHz / (25 x 16)
      {"1;SIM00001;0;269;2;1;25", 125'000}, // tseg1 keeps its low 8 bits
      {"1;SIM00001;800", 0},
      {"1;SIM00001;0;13;2;1;0", 0}, // a prescaler of 0 gives no rate
      {"1;SIM00001;0;13;2;1", 0},
      {"1;SIM00001", 0},
      {"1;SIM00001;5x0", 0},
  };
  for (const auto &[params, rate] : cases) {
    EXPECT_EQ(openStringBitRate(params), rate) << params;
  }
}

TEST(BusLoad, CounterMeterMeasuresBetweenSamplesAcrossACounterWrap) {
  CounterLoadMeter meter(125'000);
  canalStatistics stats{};
  stats.cntReceiveFrames = 0xFFFFFFF0u;
  stats.cntReceiveData = 0xFFFFFF00u;
  EXPECT_EQ(meter.sample(stats, 10.0), 0.0);
  // 100 received and 25 transmitted frames of 8 bytes each in half a second.
  stats.cntReceiveFrames += 100;
  stats.cntReceiveData += 800;
  stats.cntTransmitFrames = 25;
  stats.cntTransmitData = 200;
  EXPECT_DOUBLE_EQ(meter.sample(stats, 10.5), 100.0 * 125 * 135 / (0.5 * 125'000));
  EXPECT_EQ(busLoadPercent(1000, 0, 125'000), 0.0);
  EXPECT_EQ(busLoadPercent(1000, 1, 0), 0.0);
}

} // namespace
} // namespace canaltool
