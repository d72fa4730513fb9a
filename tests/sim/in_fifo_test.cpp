// The IN FIFO ring: raw packets that run past the end of the ring, capacity in slots.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "backends/sim/in_fifo.h"

namespace canalusb::sim {
namespace {

std::vector<uint8_t> frameOf(uint8_t tag) {
  return std::vector<uint8_t>(FRAME_BYTES, tag);
}

TEST(InFifoTest, RawPacketsSurviveWrappingPastTheLastSlot) {
  InFifo fifo(5); // the smallest ring that holds a 64-byte packet is 4 slots; 5 forces a wrap
  uint8_t buffer[MAX_PACKET_BYTES];
  uint32_t length = 0;
  for (uint8_t k = 0; k < 3; ++k) {
    ASSERT_TRUE(fifo.pushFrame(frameOf(k).data()));
  }
  ASSERT_TRUE(fifo.pop(buffer, &length)); // head now at slot 3
  ASSERT_EQ(length, 54u);

  std::vector<uint8_t> raw(MAX_PACKET_BYTES);
  for (size_t i = 0; i < raw.size(); ++i) {
    raw[i] = static_cast<uint8_t>(i * 7 + 1);
  }
  ASSERT_TRUE(fifo.pushPacket(raw.data(), 64)); // slots 3, 4, 0, 1
  EXPECT_EQ(fifo.usedSlots(), 4u);
  EXPECT_FALSE(fifo.pushPacket(raw.data(), 19)) << "needs two slots, one is free";
  ASSERT_TRUE(fifo.pushFrame(frameOf(9).data()));
  EXPECT_FALSE(fifo.pushFrame(frameOf(9).data()));

  ASSERT_TRUE(fifo.pop(buffer, &length));
  ASSERT_EQ(length, 64u);
  EXPECT_EQ(std::memcmp(buffer, raw.data(), 64), 0);
  ASSERT_TRUE(fifo.pop(buffer, &length));
  ASSERT_EQ(length, 18u);
  EXPECT_EQ(buffer[0], 9);
  EXPECT_TRUE(fifo.empty());
  EXPECT_FALSE(fifo.pop(buffer, &length));
}

} // namespace
} // namespace canalusb::sim
