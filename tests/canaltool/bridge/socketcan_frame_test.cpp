// The bridge's frame conversion: every field exact both ways, and the frames that one side
// cannot express refused rather than altered.
#include <gtest/gtest.h>

#include <cstring>

#include <linux/can/error.h>

#include "bridge/socketcan_frame.h"

namespace canaltool {
namespace {

// Builds a message whose unlisted bytes, timestamp and obid are zero, which the whole-array
// comparisons below rely on. The size is given apart from the data because the two may differ: a
// remote request has size 4 and no bytes, a DLC of 12 has only 8. The copy has no bound, so a list
// may hold at most 8 values.
canalMsg message(uint32_t flags, uint32_t id, uint8_t size, std::initializer_list<uint8_t> data) {
  canalMsg m{};
  m.flags = flags;
  m.id = id;
  m.sizeData = size;
  std::copy(data.begin(), data.end(), m.data);
  return m;
}

// The SocketCAN counterpart: the flags travel inside id, and len8_dlc stays 0 unless a row needs a
// raw DLC above 8.
can_frame frame(canid_t id, uint8_t len, std::initializer_list<uint8_t> data, uint8_t dlc = 0) {
  can_frame f{};
  f.can_id = id;
  f.len = len;
  f.len8_dlc = dlc;
  std::copy(data.begin(), data.end(), f.data);
  return f;
}

constexpr uint32_t EXT = CANAL_IDFLAG_EXTENDED;
constexpr uint32_t RTR = CANAL_IDFLAG_RTR;

// Pairs that convert into each other exactly.
struct Pair {
  const char *what;
  canalMsg canal;
  can_frame socketcan;
};

// Each row is read in both directions, so it may hold only values that survive both. A DLC above 8
// shows how the length splits: sizeData 12 becomes len 8 with len8_dlc 12, and joins again on the
// way back.
const Pair PAIRS[] = {
    {"standard, 4 bytes", message(0, 0x123, 4, {0xDE, 0xAD, 0xBE, 0xEF}),
     frame(0x123, 4, {0xDE, 0xAD, 0xBE, 0xEF})},
    {"highest standard id, no data", message(0, 0x7FF, 0, {}), frame(0x7FF, 0, {})},
    {"id 0, 8 bytes", message(0, 0, 8, {1, 2, 3, 4, 5, 6, 7, 8}),
     frame(0, 8, {1, 2, 3, 4, 5, 6, 7, 8})},
    {"extended id 0x123 stays extended", message(EXT, 0x123, 1, {0xAA}),
     frame(0x123 | CAN_EFF_FLAG, 1, {0xAA})},
    {"highest extended id", message(EXT, 0x1FFFFFFF, 2, {0x11, 0x22}),
     frame(0x1FFFFFFF | CAN_EFF_FLAG, 2, {0x11, 0x22})},
    {"standard remote request of 4", message(RTR, 0x321, 4, {}),
     frame(0x321 | CAN_RTR_FLAG, 4, {})},
    {"extended remote request of 0", message(EXT | RTR, 0x12345678, 0, {}),
     frame(0x12345678 | CAN_EFF_FLAG | CAN_RTR_FLAG, 0, {})},
    {"DLC 12 as len 8 with len8_dlc", message(0, 0x100, 12, {1, 2, 3, 4, 5, 6, 7, 8}),
     frame(0x100, 8, {1, 2, 3, 4, 5, 6, 7, 8}, 12)},
    {"DLC 15", message(EXT, 0x100, 15, {9, 9, 9, 9, 9, 9, 9, 9}),
     frame(0x100 | CAN_EFF_FLAG, 8, {9, 9, 9, 9, 9, 9, 9, 9}, 15)},
};

// Compares all 8 data bytes, not just the first len, so a byte left over past the length fails the
// test.
void expectSameFrame(const can_frame &expected, const can_frame &actual) {
  EXPECT_EQ(expected.can_id, actual.can_id);
  EXPECT_EQ(expected.len, actual.len);
  EXPECT_EQ(expected.len8_dlc, actual.len8_dlc);
  EXPECT_EQ(0, std::memcmp(expected.data, actual.data, sizeof expected.data));
}

// The timestamp and obid are compared with 0, not with the expected message, since a SocketCAN
// frame has no source for either.
void expectSameMessage(const canalMsg &expected, const canalMsg &actual) {
  EXPECT_EQ(expected.flags, actual.flags);
  EXPECT_EQ(expected.id, actual.id);
  EXPECT_EQ(expected.sizeData, actual.sizeData);
  EXPECT_EQ(0, std::memcmp(expected.data, actual.data, sizeof expected.data));
  EXPECT_EQ(0u, actual.timestamp);
  EXPECT_EQ(0u, actual.obid);
}

TEST(SocketCanFrame, EveryFieldMapsExactlyBothWays) {
  for (const Pair &pair : PAIRS) {
    SCOPED_TRACE(pair.what);
    can_frame out{};
    ASSERT_EQ(FrameConversion::Converted, toSocketCan(pair.canal, out));
    expectSameFrame(pair.socketcan, out);
    canalMsg back{};
    // Fed from the table and not from out, so that an error in one direction cannot be hidden by
    // the same error in the other.
    ASSERT_EQ(FrameConversion::Converted, fromSocketCan(pair.socketcan, back));
    expectSameMessage(pair.canal, back);
  }
}

// What is carried anyway but does not belong to the frame is dropped on the way.
TEST(SocketCanFrame, LeavesOutWhatIsNotPartOfTheFrame) {
  // Flag bits 2 to 7 (0xFC), six data bytes past size 2 and a timestamp ride along; the frame may
  // keep only the id, the extended flag and the bytes 1 and 2.
  canalMsg received = message(0xFC | EXT, 0x1ABCDEF0, 2, {1, 2, 3, 4, 5, 6, 7, 8});
  received.timestamp = 123456;
  can_frame out{};
  ASSERT_EQ(FrameConversion::Converted, toSocketCan(received, out));
  expectSameFrame(frame(0x1ABCDEF0 | CAN_EFF_FLAG, 2, {1, 2}), out);

  // A remote frame keeps its requested length of 3 but none of the 7s. As out still holds 1 and 2
  // from the conversion above, this also shows that old bytes are cleared.
  ASSERT_EQ(FrameConversion::Converted, toSocketCan(message(RTR, 0x10, 3, {7, 7, 7}), out));
  expectSameFrame(frame(0x10 | CAN_RTR_FLAG, 3, {}), out);

  // Bytes past the length, and a len8_dlc that does not go with len 8, are not the frame's.
  canalMsg back{};
  ASSERT_EQ(FrameConversion::Converted, fromSocketCan(frame(0x55, 3, {1, 2, 3, 4, 5}, 12), back));
  expectSameMessage(message(0, 0x55, 3, {1, 2, 3}), back);
  // A len8_dlc means something only from 9 to 15, so 7 beside len 8 leaves the size at 8.
  ASSERT_EQ(FrameConversion::Converted, fromSocketCan(frame(0x55, 8, {}, 7), back));
  EXPECT_EQ(8, back.sizeData);
  ASSERT_EQ(FrameConversion::Converted,
            fromSocketCan(frame(0x55 | CAN_RTR_FLAG, 2, {0xEE, 0xEE}), back));
  expectSameMessage(message(RTR, 0x55, 2, {}), back);
}

TEST(SocketCanFrame, RefusesWhatTheOtherSideCannotExpress) {
  struct ToSocketCase {
    const char *what;
    canalMsg canal;
  };
  // The values sit just past each limit: 0x7FF is the highest 11-bit id, 0x1FFFFFFF the highest
  // 29-bit id and 15 the highest DLC; 255 is the top of the size's type.
  const ToSocketCase toSocket[] = {
      {"standard id above 0x7FF", message(0, 0x800, 0, {})},
      {"extended id above 29 bits", message(EXT, 0x20000000, 0, {})},
      {"length 16", message(0, 0x1, 16, {})},
      {"length 255", message(EXT, 0x1, 255, {})},
  };
  for (const ToSocketCase &c : toSocket) {
    SCOPED_TRACE(c.what);
    can_frame out{};
    EXPECT_EQ(FrameConversion::NotRepresentable, toSocketCan(c.canal, out));
  }

  struct FromSocketCase {
    const char *what;
    can_frame socketcan;
    FrameConversion expected;
  };
  // The error flag decides before the id and length are judged, even with the extended flag set.
  // An id of 0x800 without that flag is refused, not turned into an extended one.
  const FromSocketCase fromSocket[] = {
      {"error frame", frame(CAN_ERR_FLAG | CAN_ERR_BUSOFF, 8, {}), FrameConversion::ErrorFrame},
      {"extended error frame", frame(CAN_ERR_FLAG | CAN_EFF_FLAG | 4, 8, {}),
       FrameConversion::ErrorFrame},
      {"standard id above 0x7FF", frame(0x800, 0, {}), FrameConversion::NotRepresentable},
      {"length 9", frame(0x1, 9, {}), FrameConversion::NotRepresentable},
  };
  for (const FromSocketCase &c : fromSocket) {
    SCOPED_TRACE(c.what);
    canalMsg out{};
    EXPECT_EQ(c.expected, fromSocketCan(c.socketcan, out));
  }
}

} // namespace
} // namespace canaltool
