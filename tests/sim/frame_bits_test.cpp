// A frame's length on the wire, stuff bits included, and its rank in arbitration.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "backends/sim/frame_bits.h"
#include "model_helpers.h"

namespace canalusb::sim {
namespace {

// Zeroes the data bytes first, so unused ones are 0 whatever makeFrame put there. The data may be
// at most eight bytes, or the copy runs into the timestamp. A lengthByte of 0 or more replaces the
// data's size, as for a remote frame that asks for 8 bytes and carries none.
BusFrame frameOf(uint8_t flags, uint32_t id, std::vector<uint8_t> data, int lengthByte = -1) {
  BusFrame frame = testing::makeFrame(id, static_cast<uint8_t>(data.size()), flags);
  std::fill(frame.bytes + 6, frame.bytes + 14, 0);
  std::copy(data.begin(), data.end(), frame.bytes + 6);
  if (lengthByte >= 0) {
    frame.bytes[5] = static_cast<uint8_t>(lengthByte);
  }
  return frame;
}

// Without stuffing a standard frame has 47 bits and an extended one 67, plus 8 per data byte.
// Identifier 0 without data gives 53: its 34 zero bits take one stuff bit after every five, 6 in
// all.
TEST(FrameBitsTest, WireLengthCountsTheStuffBitsOfTheActualBits) {
  constexpr uint8_t EXT = FRAME_FLAG_EXTENDED;
  constexpr uint8_t RTR = FRAME_FLAG_REMOTE;
  const std::vector<uint8_t> counting = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  struct Case {
    const char *what;
    BusFrame frame;
    uint32_t total;
  };
  const Case cases[] = {
      {"standard, id 0, no data", frameOf(0, 0x000, {}), 53},
      {"standard, id 0x7FF, no data", frameOf(0, 0x7FF, {}), 50},
      {"standard, 8 counting bytes", frameOf(0, 0x123, counting), 112},
      {"standard, 8 zero bytes: stuffing near its worst",
       frameOf(0, 0x000, {0, 0, 0, 0, 0, 0, 0, 0}), 127},
      {"standard, alternating bits: no stuffing in the data",
       frameOf(0, 0x555, {0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}), 112},
      {"standard, 3 bytes", frameOf(0, 0x0AA, {0xAA, 0x55, 0xAA}), 73},
      {"remote, length 0", frameOf(RTR, 0x123, {}), 48},
      {"remote, length 8: no data field", frameOf(RTR, 0x123, {}, 8), 48},
      {"length byte 12: 8 data bytes", frameOf(0, 0x123, counting, 12), 112},
      {"extended, all ones", frameOf(EXT, 0x1FFFFFFF, std::vector<uint8_t>(8, 0xFF)), 149},
      {"extended, all zeros", frameOf(EXT, 0, std::vector<uint8_t>(8, 0)), 150},
      {"extended remote", frameOf(EXT | RTR, 0x12345678 & 0x1FFFFFFF, {}), 69},
  };
  for (const Case &c : cases) {
    const WireLength length = wireLength(c.frame);
    EXPECT_EQ(length.total, c.total) << c.what;
    // These are 1 + 7 + 3 bits, which are never stuffed, so the difference does not depend on the
    // frame.
    EXPECT_EQ(length.total - length.throughAck, 11u) << c.what << ": delimiter, EOF, intermission";
  }
}

// Any frame lies between its unstuffed length and the worst case of one stuff bit per four
// bits after the first.
TEST(FrameBitsTest, EveryFrameLiesBetweenNoStuffingAndTheWorstCase) {
  // The fixed seed gives the same frames on every run, so a failure can be repeated.
  std::mt19937 random(31);
  for (int k = 0; k < 2000; ++k) {
    const bool extended = (k & 1) != 0;
    const uint8_t length = static_cast<uint8_t>(random() % 9);
    std::vector<uint8_t> data(length);
    for (uint8_t &byte : data) {
      byte = static_cast<uint8_t>(random());
    }
    const uint32_t id = static_cast<uint32_t>(random()) & (extended ? 0x1FFFFFFF : 0x7FF);
    const BusFrame frame = frameOf(extended ? FRAME_FLAG_EXTENDED : 0, id, data);
    // Stuffing covers the start bit through the checksum; the 13 bits behind it are sent as they
    // are. A standard frame with 8 data bytes has 34 + 64 = 98 such bits, so its total lies
    // between 111 and 111 + 97 / 4 = 135.
    const uint32_t stuffable = (extended ? 54 : 34) + 8u * length;
    const uint32_t unstuffed = stuffable + 13;
    const uint32_t total = wireLength(frame).total;
    EXPECT_GE(total, unstuffed);
    EXPECT_LE(total, unstuffed + (stuffable - 1) / 4);
  }
}

TEST(FrameBitsTest, ArbitrationPutsLowerIdentifiersStandardAndDataFirst) {
  constexpr uint8_t EXT = FRAME_FLAG_EXTENDED;
  constexpr uint8_t RTR = FRAME_FLAG_REMOTE;
  struct Case {
    const char *what;
    BusFrame winner;
    BusFrame loser;
  };
  // The lower rank wins. Comparing identifiers as plain numbers would not do: extended 0x0FFFFFFF
  // beats standard 0x400 because its upper 11 bits are 0x3FF.
  const Case cases[] = {
      {"lower standard identifier", frameOf(0, 0x100, {}), frameOf(0, 0x101, {})},
      {"data before remote", frameOf(0, 0x123, {}), frameOf(RTR, 0x123, {})},
      {"standard remote before extended, same base", frameOf(RTR, 0x123, {}),
       frameOf(EXT, 0x123u << 18, {})},
      {"standard data before extended, same base", frameOf(0, 0x123, {}),
       frameOf(EXT, (0x123u << 18) | 1, {})},
      {"extended with a lower base before standard", frameOf(EXT, 0x0FFFFFFF, {}),
       frameOf(0, 0x400, {})},
      {"lower extension bits", frameOf(EXT, 0x5, {}), frameOf(EXT, 0x6, {})},
      {"extended data before extended remote", frameOf(EXT, 0x7, {}), frameOf(EXT | RTR, 0x7, {})},
      {"the data bytes do not count", frameOf(0, 0x10, {0xFF}), frameOf(0, 0x11, {0x00})},
  };
  for (const Case &c : cases) {
    EXPECT_LT(arbitrationRank(c.winner), arbitrationRank(c.loser)) << c.what;
  }
}

TEST(FrameBitsTest, BitTimeFollowsTheBitKey) {
  // One unit of the key is 20 ns, so key 100 makes 2000 ns a bit, and 111 bits at key 50 take 111
  // * 1000 ns.
  EXPECT_EQ(bitsToNanoseconds(1, 100), 2000u) << "500 kbit/s";
  EXPECT_EQ(bitsToNanoseconds(111, 50), 111000u) << "1000 kbit/s";
  EXPECT_EQ(bitsToNanoseconds(1, 400), 8000u) << "125 kbit/s";
}

} // namespace
} // namespace canalusb::sim
