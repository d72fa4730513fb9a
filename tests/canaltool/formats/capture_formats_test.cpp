// The pcapng and candump log readers: what canaltool writes reads back, and files of other
// writers (the other byte order, other timestamp resolutions, damaged or cut short) read as
// far as they hold frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "formats/candump_log.h"
#include "formats/pcapng.h"

namespace canaltool {
namespace {

// Runs the pcapng and candump readers over known bytes and compares the frames, the error text and
// the counters with what is expected. One test takes its bytes from PcapngWriter; the others
// assemble them with PcapngBuilder and canFrame or use log text, so byte order, timestamp
// resolution and damage can be chosen. The readers work on the FILE that TempFile owns, which is
// why the TempFile is declared before the reader and rewound before reading. Expected frames come
// from message, where a size of 0xFF means the length of the data, and go through sameFrame.
canalMsg message(uint32_t id, uint32_t flags, std::vector<uint8_t> data, uint8_t size = 0xFF) {
  canalMsg m{};
  m.id = id;
  m.flags = flags;
  m.sizeData = size == 0xFF ? static_cast<uint8_t>(data.size()) : size;
  std::copy(data.begin(), data.end(), m.data);
  return m;
}

// Compares the whole data array, not just the first sizeData bytes. Because message zeroes the
// struct first, a reader that leaves stale bytes behind the payload fails here too.
bool sameFrame(const canalMsg &a, const canalMsg &b) {
  return a.id == b.id && a.flags == b.flags && a.sizeData == b.sizeData &&
         std::memcmp(a.data, b.data, sizeof a.data) == 0;
}

// A temporary file holding the given bytes, read back from its start.
class TempFile {
public:
  // std::tmpfile opens in binary update mode and removes the file on close, so line ends stay as
  // written and nothing is left on disk.
  TempFile() : file_(std::tmpfile()) {}
  // A copy would close the same FILE a second time.
  TempFile(const TempFile &) = delete;
  TempFile &operator=(const TempFile &) = delete;
  ~TempFile() { std::fclose(file_); }
  // Rewinding puts the reader at the first byte, and C also requires a repositioning between
  // writing and reading one stream. The returned pointer stays owned by this object.
  FILE *write(const std::vector<uint8_t> &bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), file_);
    std::rewind(file_);
    return file_;
  }
  // For a writer that fills the file itself; the caller then has to rewind before reading.
  FILE *get() { return file_; }

private:
  FILE *file_;
};

// Builds pcapng blocks by hand in either byte order.
class PcapngBuilder {
public:
  // The byte order applies to the block fields only. Packet data is copied as given, so the id
  // word of canFrame stays in network order in both kinds of file.
  explicit PcapngBuilder(bool bigEndian) : big_(bigEndian) {}

  // The magic passes through put32 like other fields, and that tells a reader the order: it comes
  // out as 4D 3C 2B 1A in a little-endian file and 1A 2B 3C 4D in a big-endian one. The block type
  // reads the same both ways. The whole block takes 28 bytes.
  PcapngBuilder &sectionHeader() {
    std::vector<uint8_t> body;
    put32(body, 0x1A2B3C4D);
    put16(body, 1);
    put16(body, 0);
    // All ones in the 64-bit section length means that the length is not stated.
    put32(body, 0xFFFFFFFF);
    put32(body, 0xFFFFFFFF);
    return block(0x0A0D0D0A, body);
  }
  // Packets refer to interfaces by position, so the first call after the section header describes
  // interface 0, the next interface 1. A negative tsresol leaves option 9 out, to test the default
  // resolution.
  PcapngBuilder &interface(uint16_t linkType, const std::string &name, int tsresol = -1) {
    std::vector<uint8_t> body;
    put16(body, linkType);
    put16(body, 0);
    put32(body, 0);
    option(body, 2, std::vector<uint8_t>(name.begin(), name.end()));
    if (tsresol >= 0) {
      option(body, 9, {static_cast<uint8_t>(tsresol)});
    }
    put32(body, 0); // end of options
    return block(1, body);
  }
  // The stamp goes out as two 32-bit halves, the high one first in either byte order. Both length
  // fields give the size without padding; the padding only brings the block to a multiple of four.
  PcapngBuilder &packet(uint32_t interface, uint64_t stamp, const std::vector<uint8_t> &data) {
    std::vector<uint8_t> body;
    put32(body, interface);
    put32(body, static_cast<uint32_t>(stamp >> 32));
    put32(body, static_cast<uint32_t>(stamp));
    put32(body, static_cast<uint32_t>(data.size()));
    put32(body, static_cast<uint32_t>(data.size()));
    body.insert(body.end(), data.begin(), data.end());
    pad(body);
    return block(6, body);
  }
  // The total counts the type and both length copies, 12 bytes beyond the body. The body is not
  // padded here, so a test can build a block of invalid length: two bytes of body give 14.
  PcapngBuilder &block(uint32_t type, const std::vector<uint8_t> &body) {
    const auto total = static_cast<uint32_t>(body.size() + 12);
    put32(bytes_, type);
    put32(bytes_, total);
    bytes_.insert(bytes_.end(), body.begin(), body.end());
    put32(bytes_, total);
    return *this;
  }
  // Returns a copy, which outlives the temporary builder at the end of a call chain.
  std::vector<uint8_t> bytes() const { return bytes_; }

private:
  void put16(std::vector<uint8_t> &out, uint16_t v) const {
    out.push_back(static_cast<uint8_t>(big_ ? v >> 8 : v));
    out.push_back(static_cast<uint8_t>(big_ ? v : v >> 8));
  }
  void put32(std::vector<uint8_t> &out, uint32_t v) const {
    for (int i = 0; i < 4; ++i) {
      // Shifts by 24, 16, 8, 0 for big-endian and by 0, 8, 16, 24 for little-endian.
      out.push_back(static_cast<uint8_t>(v >> (big_ ? 24 - 8 * i : 8 * i)));
    }
  }
  // Pads by the size of the whole buffer, which aligns the value just added only because what
  // precedes it already ends on a multiple of four.
  static void pad(std::vector<uint8_t> &out) {
    while (out.size() % 4 != 0) {
      out.push_back(0);
    }
  }
  // The length field holds the unpadded size: the name "x" is stored with length 1 and followed by
  // three zero bytes.
  void option(std::vector<uint8_t> &out, uint16_t code, const std::vector<uint8_t> &value) const {
    put16(out, code);
    put16(out, static_cast<uint16_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
    pad(out);
  }

  bool big_;
  std::vector<uint8_t> bytes_;
};

// can_frame bytes: the id word in network byte order, the length, padding, data.
std::vector<uint8_t> canFrame(uint32_t idWord, uint8_t length, std::vector<uint8_t> data) {
  std::vector<uint8_t> bytes = {static_cast<uint8_t>(idWord >> 24),
                                static_cast<uint8_t>(idWord >> 16),
                                static_cast<uint8_t>(idWord >> 8),
                                static_cast<uint8_t>(idWord),
                                length,
                                0,
                                0,
                                0};
  // The data area is always 8 bytes, whatever the length byte says. That keeps frames at 16 bytes
  // and lets a test state a length, such as 12, that disagrees with the data.
  data.resize(8);
  bytes.insert(bytes.end(), data.begin(), data.end());
  return bytes;
}

// A false from next ends the loop both at the end of the file and on an error, so callers tell
// them apart with error() and endedInsideABlock().
std::vector<RecordedFrame> readAll(PcapngReader &reader) {
  std::vector<RecordedFrame> frames;
  RecordedFrame frame;
  while (reader.next(frame)) {
    frames.push_back(frame);
  }
  return frames;
}

TEST(PcapngCapture, WrittenFramesReadBackWithInterfacesAndTimes) {
  // Covers a standard frame, the highest extended id, a remote frame whose length is 3 without any
  // data, both flags together, and a frame that is all zero.
  const std::vector<canalMsg> sent = {
      message(0x123, 0, {0xDE, 0xAD, 0xBE, 0xEF}),
      message(0x1FFFFFFF, CANAL_IDFLAG_EXTENDED, {1, 2, 3, 4, 5, 6, 7, 8}),
      message(0x7FF, CANAL_IDFLAG_RTR, {}, 3),
      message(0x12345678, CANAL_IDFLAG_EXTENDED | CANAL_IDFLAG_RTR, {}, 0),
      message(0, 0, {}),
  };
  TempFile file;
  PcapngWriter writer(file.get());
  uint32_t first = 0;
  uint32_t second = 0;
  ASSERT_TRUE(writer.start("test"));
  ASSERT_TRUE(writer.addInterface("SIM00001", first));
  ASSERT_TRUE(writer.addInterface("other", second));
  // The last six digits are not zero, so a loss of precision below a second would show.
  const std::int64_t base = 1'797'000'000'123'456;
  for (size_t i = 0; i < sent.size(); ++i) {
    // Frames alternate between the two interfaces and lie 1 us apart, so a swapped name or a
    // shifted time is noticed.
    ASSERT_TRUE(writer.write(i % 2 == 0 ? first : second, base + static_cast<int64_t>(i), sent[i]));
  }
  ASSERT_TRUE(writer.flush());
  std::rewind(file.get());
  PcapngReader reader(file.get());
  const std::vector<RecordedFrame> read = readAll(reader);
  EXPECT_EQ(reader.error(), "");
  EXPECT_FALSE(reader.endedInsideABlock());
  ASSERT_EQ(read.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_TRUE(sameFrame(read[i].message, sent[i])) << "frame " << i;
    EXPECT_EQ(read[i].interfaceName, i % 2 == 0 ? "SIM00001" : "other");
    EXPECT_EQ(read[i].hostMicros, base + static_cast<int64_t>(i));
  }
}

// One timestamp as stored in the file, in units of tsresol, and the microseconds it must read as.
struct ResolutionCase {
  const char *name;
  bool bigEndian;
  int tsresol; // -1: the option left out (microseconds)
  uint64_t stamp;
  std::int64_t micros;
};

class PcapngResolution : public testing::TestWithParam<ResolutionCase> {};

// The id word 0x80000123 has the extended bit set over an id that would fit 11 bits, so the flag
// has to come from the bit and not from the size of the id.
TEST_P(PcapngResolution, TimestampsAndBytesReadInEitherOrder) {
  const ResolutionCase &c = GetParam();
  TempFile file;
  PcapngReader reader(file.write(PcapngBuilder(c.bigEndian)
                                     .sectionHeader()
                                     .interface(227, "can0", c.tsresol)
                                     .packet(0, c.stamp, canFrame(0x80000123u, 2, {0xAA, 0xBB}))
                                     .bytes()));
  const std::vector<RecordedFrame> read = readAll(reader);
  ASSERT_EQ(read.size(), 1u) << reader.error();
  EXPECT_EQ(read[0].hostMicros, c.micros);
  EXPECT_EQ(read[0].interfaceName, "can0");
  EXPECT_TRUE(sameFrame(read[0].message, message(0x123, CANAL_IDFLAG_EXTENDED, {0xAA, 0xBB})));
}

// A tsresol below 0x80 is a negative power of ten and one with the top bit set a negative power of
// two. With 9, 1,500,000,789 ns read as 1,500,000 us, the rest dropped; with 0x80 | 10, 3 * 1024
// units of 1/1024 s are 3 s. The last two cases count whole seconds, which overflow when
// multiplied by a million.
INSTANTIATE_TEST_SUITE_P(
    Cases, PcapngResolution,
    testing::Values(ResolutionCase{"DefaultMicroseconds", false, -1, 1'500'000, 1'500'000},
                    ResolutionCase{"BigEndianMicroseconds", true, 6, 1'500'000, 1'500'000},
                    ResolutionCase{"Nanoseconds", false, 9, 1'500'000'789, 1'500'000},
                    ResolutionCase{"Milliseconds", true, 3, 1'500, 1'500'000},
                    ResolutionCase{"PowerOfTwo", false, 0x80 | 10, 3 * 1024, 3'000'000},
                    // Times no 64-bit microsecond count holds read as the latest one it does.
                    ResolutionCase{"PowerOfTwoPastTheRange", false, 0x80, UINT64_MAX, INT64_MAX},
                    ResolutionCase{"SecondsPastTheRange", false, 0, UINT64_MAX / 2, INT64_MAX}),
    [](const testing::TestParamInfo<ResolutionCase> &info) {
      // GoogleTest builds the test name from this, so case names must be unique and free of spaces
      // and punctuation.
      return std::string(info.param.name);
    });

// The three skipped are the Ethernet packet, the error frame and the frame with length 12. The
// unknown block is passed over without being counted, and none of them is an error or stops the
// remote frame behind them from being read.
TEST(PcapngCapture, OtherPacketsAreSkippedAndCounted) {
  TempFile file;
  PcapngReader reader(file.write(PcapngBuilder(false)
                                     .sectionHeader()
                                     .interface(1, "eth0")
                                     .interface(227, "can0")
                                     .packet(0, 1, std::vector<uint8_t>(60, 0x11)) // Ethernet
                                     .packet(1, 2, canFrame(0x20000004u, 8, {}))   // error frame
                                     .packet(1, 3, canFrame(0x123, 12, {}))        // CAN FD length
                                     .block(0x0BAD, {1, 2, 3, 4})                  // unknown block
                                     .packet(1, 4, canFrame(0x40000321u, 4, {}))   // remote
                                     .bytes()));
  const std::vector<RecordedFrame> read = readAll(reader);
  EXPECT_EQ(reader.error(), "");
  ASSERT_EQ(read.size(), 1u);
  EXPECT_TRUE(sameFrame(read[0].message, message(0x321, CANAL_IDFLAG_RTR, {}, 4)));
  EXPECT_EQ(reader.skipped(), 3u);
}

TEST(PcapngCapture, CutShortEndsAtTheLastWholeFrame) {
  const std::vector<uint8_t> whole = PcapngBuilder(false)
                                         .sectionHeader()
                                         .interface(227, "can0")
                                         .packet(0, 1, canFrame(1, 0, {}))
                                         .packet(0, 2, canFrame(2, 0, {}))
                                         .bytes();
  // The last packet block is 48 bytes: 12 of framing, 20 of fixed fields and a 16-byte frame. The
  // cuts end inside the trailing length, just before it, inside the data, and after the first byte
  // of the block. A cut of 48 would leave a whole file.
  for (size_t cut : {1u, 4u, 9u, 47u}) {
    TempFile file;
    PcapngReader reader(
        file.write(std::vector<uint8_t>(whole.begin(), whole.end() - static_cast<long>(cut))));
    const std::vector<RecordedFrame> read = readAll(reader);
    EXPECT_EQ(read.size(), 1u) << "cut " << cut;
    EXPECT_TRUE(reader.endedInsideABlock()) << "cut " << cut;
    EXPECT_EQ(reader.error(), "");
  }
}

TEST(PcapngCapture, DamagedFilesAreRefusedWithAReason) {
  struct Case {
    const char *name;
    std::vector<uint8_t> bytes;
    const char *reason;
  };
  std::vector<uint8_t> badMagic = PcapngBuilder(false).sectionHeader().bytes();
  // Offset 8 is the first byte of the magic, after the block type and length.
  badMagic[8] = 0x99;
  std::vector<uint8_t> lengthsDiffer = PcapngBuilder(false).sectionHeader().bytes();
  // Flips a bit in the low byte of the trailing length, making it 24 while the leading one stays
  // 28.
  lengthsDiffer[lengthsDiffer.size() - 4] ^= 4;
  // Each case breaks one rule, and its reason is a fragment that the error text must contain. The
  // interface body of four bytes lacks the snap length, and the packet names interface 3 where
  // none is described.
  const Case cases[] = {
      {"no section header", PcapngBuilder(false).interface(227, "x").bytes(), "no section header"},
      {"bad byte-order magic", badMagic, "byte-order"},
      {"lengths differ", lengthsDiffer, "differ"},
      {"odd block length", PcapngBuilder(false).sectionHeader().block(1, {1, 2}).bytes(),
       "block of"},
      {"undescribed interface",
       PcapngBuilder(false).sectionHeader().packet(3, 0, canFrame(1, 0, {})).bytes(),
       "not described"},
      {"short interface", PcapngBuilder(false).sectionHeader().block(1, {0, 0, 0, 0}).bytes(),
       "short interface"},
  };
  for (const Case &c : cases) {
    TempFile file;
    PcapngReader reader(file.write(c.bytes));
    EXPECT_TRUE(readAll(reader).empty()) << c.name;
    EXPECT_NE(reader.error().find(c.reason), std::string::npos) << c.name << ": " << reader.error();
  }
}

TEST(PcapngCapture, AHugeBlockLengthIsRefusedNotAllocated) {
  std::vector<uint8_t> bytes = PcapngBuilder(false).sectionHeader().bytes();
  // A packet block header with the little-endian length 0xFFFFFFF0 and nothing behind it. The
  // length is a multiple of four, so an alignment check alone would let it pass.
  const std::vector<uint8_t> huge = {6, 0, 0, 0, 0xF0, 0xFF, 0xFF, 0xFF};
  bytes.insert(bytes.end(), huge.begin(), huge.end());
  TempFile file;
  PcapngReader reader(file.write(bytes));
  EXPECT_TRUE(readAll(reader).empty());
  EXPECT_NE(reader.error().find("block of"), std::string::npos) << reader.error();
}

// The micros field is compared only for accepted lines; refused ones leave it 0.
struct LogLineCase {
  const char *line;
  bool accepted;
  const char *fragment; // of the error, or the interface when accepted
  std::int64_t micros;
};

TEST(CandumpLog, LinesParseAsCandumpWritesThem) {
  // The fraction may be absent or have up to nine digits, and digits past the sixth are dropped:
  // .123456789 reads as 123456 us, and 0.5 as 500,000. Ten digits are refused, as are seconds too
  // large for 64 bits. A trailing direction such as R is accepted.
  const LogLineCase cases[] = {
      {"(1700000000.123456) can0 123#DEADBEEF", true, "can0", 1'700'000'000'123'456},
      {"(1700000000.123456) vcan1 1ABCDEF0#R2 R", true, "vcan1", 1'700'000'000'123'456},
      {"(0.5) x 7FF#", true, "x", 500'000},
      {"(1700000000.123456789) can0 123#", true, "can0", 1'700'000'000'123'456},
      {"(1700000000) can0 123#", true, "can0", 1'700'000'000'000'000},
      {"(1700000000.12345a) can0 123#", false, "timestamp", 0},
      {"(1700000000.1234567890) can0 123#", false, "timestamp", 0},
      {"1700000000.123456 can0 123#", false, "timestamp", 0},
      {"(1700000000.123456) can0", false, "expected", 0},
      {"(1700000000.123456) can0 12#01", false, "3 hex digits", 0},
      {"(1700000000.123456) can0 123##0112", false, "CAN FD", 0},
      {"(99999999999999999999.0) can0 123#", false, "timestamp", 0},
  };
  for (const LogLineCase &c : cases) {
    RecordedFrame frame;
    std::string error;
    const bool accepted = parseLogLine(c.line, frame, error);
    EXPECT_EQ(accepted, c.accepted) << c.line << ": " << error;
    if (accepted) {
      EXPECT_EQ(frame.interfaceName, c.fragment) << c.line;
      EXPECT_EQ(frame.hostMicros, c.micros) << c.line;
    } else {
      EXPECT_NE(error.find(c.fragment), std::string::npos) << c.line << ": " << error;
    }
  }
}

TEST(CandumpLog, ReaderSkipsOtherLinesAndNamesTheBadOne) {
  // The reader passes over the comment and the blank line and accepts a carriage return and
  // leading spaces. The last line has a single hex digit of data, and the skipped lines count
  // towards its number, 5.
  const std::string text = "# recorded\n\n(1.000000) can0 001#01\r\n  (2.000000) can0 002#R\n"
                           "(3.000000) can0 003#0\n";
  TempFile file;
  CandumpLogReader reader(file.write(std::vector<uint8_t>(text.begin(), text.end())));
  RecordedFrame frame;
  ASSERT_TRUE(reader.next(frame));
  EXPECT_TRUE(sameFrame(frame.message, message(1, 0, {1})));
  ASSERT_TRUE(reader.next(frame));
  EXPECT_TRUE(sameFrame(frame.message, message(2, CANAL_IDFLAG_RTR, {}, 0)));
  EXPECT_FALSE(reader.next(frame));
  EXPECT_NE(reader.error().find("line 5"), std::string::npos) << reader.error();
}

} // namespace
} // namespace canaltool
