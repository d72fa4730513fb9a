// The datagram between processes: what goes out comes back whole, and anything else that
// lands on a member's socket is refused rather than delivered.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "backends/sim/bus_datagram.h"
#include "model_helpers.h"

namespace canalusb::sim {
namespace {

using testing::makeFrame;

// Checks the datagram that carries a packet of frames from one process to another. Encoding and
// decoding must return the same bit key and frames, and a datagram with a wrong byte or length
// must be refused. Both tests start from bytes made here: the buffer has the maximum size and is
// then cut to the length the encoder returns.
std::vector<uint8_t> encoded(uint32_t bitKey, uint32_t count) {
  BusFrame frames[MAX_FRAMES_PER_PACKET] = {makeFrame(0x123, 2), makeFrame(0x1FFFFFFF, 8, 1),
                                            makeFrame(0x7FF, 0, 2)};
  std::vector<uint8_t> out(MAX_BUS_DATAGRAM_BYTES);
  out.resize(encodeBusDatagram(bitKey, frames, count, out.data()));
  return out;
}

TEST(BusDatagram, CarriesOneToThreeFramesAndTheBitKey) {
  for (uint32_t count = 1; count <= MAX_FRAMES_PER_PACKET; ++count) {
    const std::vector<uint8_t> bytes = encoded(0x01020304, count);
    ASSERT_EQ(bytes.size(), BUS_DATAGRAM_HEADER_BYTES + count * FRAME_BYTES);
    uint32_t bitKey = 0;
    uint32_t decodedCount = 0;
    BusFrame frames[MAX_FRAMES_PER_PACKET] = {};
    ASSERT_TRUE(decodeBusDatagram(bytes.data(), static_cast<uint32_t>(bytes.size()), &bitKey,
                                  frames, &decodedCount));
    EXPECT_EQ(bitKey, 0x01020304u);
    EXPECT_EQ(decodedCount, count);
    // Compares with the encoded bytes, which also shows that the frames lie unaltered and back to
    // back behind the header.
    EXPECT_EQ(std::memcmp(frames, bytes.data() + BUS_DATAGRAM_HEADER_BYTES, count * FRAME_BYTES),
              0);
  }
}

TEST(BusDatagram, RefusesWhatIsNotAWellFormedDatagram) {
  constexpr size_t KEEP = SIZE_MAX;
  constexpr int FRAME = static_cast<int>(FRAME_BYTES);
  // One way to spoil a valid two-frame datagram: a bit key to encode, a byte to overwrite, or a
  // change of length. For example, -FRAME leaves one frame behind a header that still says two.
  struct Case {
    const char *what;
    uint32_t bitKey;
    size_t index; // the byte to change, or KEEP
    uint8_t value;
    int lengthChange;
  };
  const Case cases[] = {
      {"wrong magic", 100, 0, 'X', 0},
      {"other format version", 100, 3, 2, 0},
      {"bit key 0", 0, KEEP, 0, 0},
      {"no frames", 100, 8, 0, 0},
      {"four frames", 100, 8, 4, 0},
      {"one byte short", 100, KEEP, 0, -1},
      {"one byte long", 100, KEEP, 0, +1},
      {"count says three, two carried", 100, 8, 3, 0},
      {"count says two, one carried", 100, KEEP, 0, -FRAME},
      {"header cut short", 100, KEEP, 0, -2 * FRAME - 1},
      {"empty", 100, KEEP, 0, -2 * FRAME - static_cast<int>(BUS_DATAGRAM_HEADER_BYTES)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = encoded(c.bitKey, 2);
    if (c.index != KEEP) {
      bytes[c.index] = c.value;
    }
    // The sum is done in signed numbers because lengthChange can be negative; when the datagram
    // grows, the added byte is 0.
    bytes.resize(static_cast<size_t>(static_cast<int>(bytes.size()) + c.lengthChange), 0);
    // Marker values: a refused datagram must leave both outputs as they were.
    uint32_t bitKey = 0xEEEE;
    uint32_t count = 0xEEEE;
    BusFrame frames[MAX_FRAMES_PER_PACKET] = {};
    EXPECT_FALSE(decodeBusDatagram(bytes.data(), static_cast<uint32_t>(bytes.size()), &bitKey,
                                   frames, &count));
    EXPECT_EQ(bitKey, 0xEEEEu);
    EXPECT_EQ(count, 0xEEEEu);
  }
}

} // namespace
} // namespace canalusb::sim
