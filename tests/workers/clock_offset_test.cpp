// The receive worker's estimate of the adapter clock's offset from the host's wall clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "channel/clock_offset.h"

namespace canalusb {
namespace {

constexpr int64_t EPOCH = 1'800'000'000'000'000; // a host time in us since 1970
constexpr int64_t WRAP = int64_t{1} << 32;
constexpr int64_t WINDOW = ClockOffset::WINDOW_MICROS;

struct Packet {
  int64_t host;    // after EPOCH
  int64_t adapter; // the adapter's clock, unwrapped; the packet carries it modulo 2^32
};

struct Case {
  const char *name;
  std::vector<Packet> packets;
  int64_t offset; // expected after the last packet, minus EPOCH
};

TEST(ClockOffsetTest, FollowsTheLeastDelayedRecentPacket) {
  const Case cases[] = {
      {"the first packet", {{1000, 400}}, 600},
      {"a packet that waited longer leaves it", {{1000, 400}, {3000, 2000}}, 600},
      {"a packet that waited less lowers it", {{1000, 400}, {2100, 2000}}, 100},
      {"the 32-bit wrap", {{1000, WRAP - 600}, {1700, WRAP + 100}}, 1600 - WRAP},
      {"a quiet hour", {{1000, 400}, {3'600'001'000, 3'600'000'400}}, 600},
      {"three wrap periods of silence", {{1000, 400}, {3 * WRAP + 1000, 3 * WRAP + 400}}, 600},
      {"a stamp that runs back a little is no wrap", {{1000, 400}, {1100, 300}}, 600},
      {"an adapter clock slower than the host's is followed within two windows",
       {{0, 0},
        {WINDOW, WINDOW - 100},
        {2 * WINDOW, 2 * WINDOW - 200},
        {3 * WINDOW, 3 * WINDOW - 300}},
       200},
      {"an adapter clock faster than the host's is followed at once", {{0, 0}, {1000, 1100}}, -100},
      {"the host clock set back", {{10 * WINDOW, 0}, {1000, 1000}}, 0},
      {"the host clock set forward by more than a window",
       {{0, 0}, {1000, 1000}, {4 * WINDOW, 2000}},
       4 * WINDOW - 2000},
  };
  for (const Case &c : cases) {
    ClockOffset clock;
    int64_t offset = 0;
    EXPECT_FALSE(clock.get(&offset)) << c.name << ": before the first packet";
    for (const Packet &p : c.packets) {
      clock.packet(EPOCH + p.host, static_cast<uint32_t>(p.adapter));
    }
    ASSERT_TRUE(clock.get(&offset)) << c.name;
    // Only the offset modulo 2^32 matters to whoever maps a 32-bit stamp.
    EXPECT_EQ(((offset - EPOCH - c.offset) % WRAP + WRAP) % WRAP, 0)
        << c.name << ": " << offset - EPOCH;
  }
}

TEST(ClockOffsetTest, TheWallClockIsUnixTimeInMicroseconds) {
  const int64_t now = wallClockMicros();
  EXPECT_GT(now, int64_t{1'700'000'000} * 1'000'000); // after November 2023
  EXPECT_LT(now, int64_t{4'000'000'000} * 1'000'000);
}

// Arrival times keep the steady clock's spacing between two readings of the wall clock, and
// agree with the wall clock when it is read.
TEST(ClockOffsetTest, TheArrivalClockIsTheWallClockAtASteadyMoment) {
  WallClockAt clock;
  const auto now = std::chrono::steady_clock::now();
  const int64_t wall = wallClockMicros();
  const int64_t arrival = clock.micros(now);
  EXPECT_LT(std::abs(arrival - wall), 100'000);
  EXPECT_EQ(clock.micros(now + std::chrono::milliseconds(400)) - arrival, 400'000);
  EXPECT_EQ(clock.micros(now + std::chrono::microseconds(1)) - arrival, 1);
}

} // namespace
} // namespace canalusb
