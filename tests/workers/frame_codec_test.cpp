/*
 * Pins the 18-byte wire form of a CAN frame in both directions, and how many such frames a packet
 * length stands for. Decoding and encoding are checked against fixed bytes and not against each
 * other, because they differ on purpose: decoding masks the identifier, while encoding sends it
 * whole but trims the flags.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "usb/frame_codec.h"

namespace canalusb {
namespace {

TEST(FrameCodecTest, DecodesAFrameMostSignificantByteFirst) {
  // Byte 0 holds the flags, 1 to 4 the identifier, 5 the length, 6 to 13 the data and 14 to 17 the
  // timestamp. 0x92345678 loses its top three bits and becomes 0x12345678; 0x3039 is 12345.
  const uint8_t frame[18] = {0x01, 0x92, 0x34, 0x56, 0x78, 0x02, 0xAA, 0xBB, 0,
                             0,    0,    0,    0,    0,    0,    0,    0x30, 0x39};
  const canalMsg m = decodeFrame(frame);
  EXPECT_EQ(m.flags, 1u);
  EXPECT_EQ(m.id, 0x12345678u) << "top three identifier bits cleared";
  EXPECT_EQ(m.sizeData, 2);
  const uint8_t data[8] = {0xAA, 0xBB, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(m.data, data, 8), 0);
  EXPECT_EQ(m.timestamp, 12345u);
  EXPECT_EQ(m.obid, 0u);
  EXPECT_EQ(m.reserved[0] | m.reserved[1] | m.reserved[2], 0);
}

TEST(FrameCodecTest, DecodesEveryFlagBitAndAnyLength) {
  // A length of 12 exceeds the eight data bytes and is still passed on unchanged, so users of
  // sizeData cannot take it as bounded by 8.
  uint8_t frame[18] = {0xFF, 0, 0, 0, 1, 12};
  const canalMsg m = decodeFrame(frame);
  EXPECT_EQ(m.flags, 0xFFu);
  EXPECT_EQ(m.sizeData, 12);
}

TEST(FrameCodecTest, EncodesTwoFlagBitsAndTheUnmaskedIdentifier) {
  canalMsg m;
  std::memset(&m, 0xCC, sizeof m); // obid and padding are not sent
  // 7 has three bits set and only the lower two are sent, hence the 0x03 expected below.
  m.flags = 7;
  m.id = 0x92345678u;
  m.sizeData = 2;
  const uint8_t data[8] = {0xAA, 0xBB, 0, 0, 0, 0, 0, 0};
  std::memcpy(m.data, data, 8);
  m.timestamp = 12345;
  uint8_t out[18];
  encodeFrame(m, out);
  const uint8_t expected[18] = {0x03, 0x92, 0x34, 0x56, 0x78, 0x02, 0xAA, 0xBB, 0,
                                0,    0,    0,    0,    0,    0,    0,    0x30, 0x39};
  EXPECT_EQ(std::memcmp(out, expected, 18), 0);
}

TEST(FrameCodecTest, OnlyWholePacketsOfOneToThreeFramesCount) {
  // 72 is four whole frames and still counts as none, because three is the limit; 19 shows that a
  // partial frame voids the whole packet.
  const std::pair<uint32_t, uint32_t> cases[] = {{0, 0},  {17, 0}, {18, 1}, {19, 0}, {36, 2},
                                                 {54, 3}, {55, 0}, {64, 0}, {72, 0}};
  for (const auto &[length, frames] : cases) {
    EXPECT_EQ(framesInPacket(length), frames) << length;
  }
}

} // namespace
} // namespace canalusb
