// The classic libpcap reader: files as tcpdump and editcap write them, in either byte order
// and timestamp resolution, and damaged ones.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "formats/pcap.h"
#include "recording_test_support.h"

namespace canaltool {
namespace {

// A pcap file built by hand.
class PcapBuilder {
public:
  // Writes the 24-byte file header at once, so records can be appended directly. The magic carries
  // both choices: its value selects microseconds or nanoseconds, and the order of its bytes tells
  // the reader how to read the remaining fields.
  PcapBuilder(bool bigEndian, bool nanoseconds, std::uint32_t linkType = 227) : big_(bigEndian) {
    put32(nanoseconds ? 0xA1B23C4Du : 0xA1B2C3D4u);
    put16(2);
    put16(4);
    put32(0);      // time zone
    put32(0);      // accuracy
    put32(0xFFFF); // snap length
    put32(linkType);
  }
  // A record of a SocketCAN frame: the id word is in network byte order in either file.
  PcapBuilder &record(std::uint32_t seconds, std::uint32_t fraction, std::uint32_t idWord,
                      std::vector<std::uint8_t> data, std::uint8_t length = 0xFF) {
    // A length of 0xFF stands for the size of the data. Giving another value describes a remote
    // frame, which has a length but no bytes. The data is not padded, so a record's size follows
    // its payload.
    std::vector<std::uint8_t> frame = {static_cast<std::uint8_t>(idWord >> 24),
                                       static_cast<std::uint8_t>(idWord >> 16),
                                       static_cast<std::uint8_t>(idWord >> 8),
                                       static_cast<std::uint8_t>(idWord),
                                       length == 0xFF ? static_cast<std::uint8_t>(data.size())
                                                      : length,
                                       0,
                                       0,
                                       0};
    frame.insert(frame.end(), data.begin(), data.end());
    put32(seconds);
    put32(fraction);
    // Captured and original length are equal, as nothing was cut off when capturing.
    put32(static_cast<std::uint32_t>(frame.size()));
    put32(static_cast<std::uint32_t>(frame.size()));
    bytes.insert(bytes.end(), frame.begin(), frame.end());
    return *this;
  }
  void put16(std::uint16_t v) {
    for (int i = 0; i < 2; ++i) {
      bytes.push_back(static_cast<std::uint8_t>(big_ ? v >> (8 - 8 * i) : v >> (8 * i)));
    }
  }
  // Appends to the public bytes, so a test can also write a broken record field by field in the
  // file's own order.
  void put32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
      bytes.push_back(static_cast<std::uint8_t>(big_ ? v >> (24 - 8 * i) : v >> (8 * i)));
    }
  }

  // Public so that tests can pass it to the reader or cut its end off.
  std::vector<std::uint8_t> bytes;

private:
  bool big_;
};

ReadResult readPcap(const std::vector<std::uint8_t> &bytes) {
  return readAll<PcapReader>(bytes);
}

struct Layout {
  bool bigEndian;
  bool nanoseconds;
};

class PcapLayout : public testing::TestWithParam<Layout> {};

TEST_P(PcapLayout, FramesAndTimesReadInEveryLayout) {
  const Layout layout = GetParam();
  // The fraction is in units of the file's resolution. Multiplying by 1000 for nanoseconds gives
  // the same expected microseconds in all layouts.
  const std::uint32_t scale = layout.nanoseconds ? 1000 : 1;
  PcapBuilder file(layout.bigEndian, layout.nanoseconds);
  // The second id word combines the extended and remote bits with the id, 0xDABCDEF0, and the
  // reader must separate them again. The third record has the error bit set.
  file.record(1700000000, 123456 * scale, 0x123, {0xDE, 0xAD})
      .record(1700000001, 999999 * scale, 0x80000000u | 0x1ABCDEF0u | 0x40000000u, {}, 3)
      .record(1700000002, 0, 0x20000000u | 0x4, {0, 0, 0, 0, 0, 0, 0, 0}) // an error frame
      .record(4294967295u, 999999 * scale, 0x7FF, {1, 2, 3, 4, 5, 6, 7, 8});
  const ReadResult read = readPcap(file.bytes);
  EXPECT_EQ(read.error, "");
  EXPECT_FALSE(read.cutShort);
  // The error frame is counted and not returned, so frames[2] below is the fourth record.
  EXPECT_EQ(read.skipped, 1u);
  ASSERT_EQ(read.frames.size(), 3u);
  EXPECT_EQ(read.frames[0].hostMicros, 1700000000123456);
  EXPECT_EQ(read.frames[0].message.id, 0x123u);
  EXPECT_EQ(read.frames[0].message.flags, 0u);
  EXPECT_EQ(read.frames[0].message.sizeData, 2);
  EXPECT_EQ(read.frames[0].message.data[1], 0xAD);
  // The format has no interface names, so the reader supplies this one.
  EXPECT_EQ(read.frames[0].interfaceName, "if0");
  EXPECT_EQ(read.frames[1].hostMicros, 1700000001999999);
  EXPECT_EQ(read.frames[1].message.id, 0x1ABCDEF0u);
  EXPECT_EQ(read.frames[1].message.flags, CANAL_IDFLAG_EXTENDED | CANAL_IDFLAG_RTR);
  EXPECT_EQ(read.frames[1].message.sizeData, 3);
  EXPECT_EQ(read.frames[2].hostMicros, 4294967295999999); // the latest second a file holds
  EXPECT_EQ(read.frames[2].message.data[7], 8);
}

INSTANTIATE_TEST_SUITE_P(ByteOrderAndResolution, PcapLayout,
                         testing::Values(Layout{false, false}, Layout{true, false},
                                         Layout{false, true}, Layout{true, true}));

TEST(PcapCapture, CutShortEndsAtTheLastWholeFrame) {
  PcapBuilder file(false, false);
  file.record(1, 0, 0x100, {1}).record(2, 0, 0x101, {2});
  // Each record takes 25 bytes: a 16-byte header, 8 bytes of frame header and one of data. Cutting
  // 1 byte ends inside the frame; cutting 10 or 17 leaves 15 or 8 bytes, which ends inside the
  // record header.
  for (const std::size_t cut : {std::size_t{1}, std::size_t{10}, std::size_t{17}}) {
    std::vector<std::uint8_t> bytes(file.bytes.begin(), file.bytes.end() - cut);
    const ReadResult read = readPcap(bytes);
    EXPECT_EQ(read.error, "") << cut;
    EXPECT_TRUE(read.cutShort) << cut;
    ASSERT_EQ(read.frames.size(), 1u) << cut;
    EXPECT_EQ(read.frames[0].message.id, 0x100u);
  }
}

TEST(PcapCapture, OtherCapturesAndDamageAreRefusedWithAReason) {
  // The comma keeps the match from accepting a longer number such as 10.
  EXPECT_NE(readPcap(PcapBuilder(false, false, 1).record(1, 0, 0x100, {}).bytes)
                .error.find("link type 1,"),
            std::string::npos);
  // A record header alone, with a captured length near 4 GiB and no data. The reader must report
  // damage here, not a file cut short.
  PcapBuilder huge(true, false);
  huge.put32(1);
  huge.put32(0);
  huge.put32(0xFFFFFFF0u); // captured length
  huge.put32(16);
  const ReadResult read = readPcap(huge.bytes);
  EXPECT_NE(read.error.find("damaged"), std::string::npos) << read.error;
  EXPECT_TRUE(read.frames.empty());
  // As long as a real file header, so the refusal has to come from the magic and not from missing
  // bytes.
  std::vector<std::uint8_t> notPcap(24, 0x41);
  EXPECT_NE(readPcap(notPcap).error.find("not a pcap"), std::string::npos);
}

} // namespace
} // namespace canaltool
