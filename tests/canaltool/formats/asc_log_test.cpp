// ASC logs: what the writer writes reads back frame for frame, and logs as other tools write
// them (hex or decimal, absolute or relative times, other events among the frames) read as
// far as they hold classic frames.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formats/asc_log.h"
#include "recording_test_support.h"

namespace canaltool {
namespace {

// Date lines in an ASC log name no time zone, so the texts and the epoch values in these tests
// match only when read as UTC.
class AscLog : public InUtc {
protected:
  static ReadResult read(const std::string &text) { return readAll<AscLogReader>(text); }
};

// 2023-11-14 22:13:20 UTC.
constexpr std::int64_t EPOCH_1700000000 = 1'700'000'000'000'000;

TEST_F(AscLog, WrittenFramesReadBackOnTheirChannelsAtTheirMicroseconds) {
  // The times include neighbouring microseconds and steps past a second and an hour, so a rounding
  // error or a lost digit shows up as a wrong time.
  const struct {
    std::uint32_t channel;
    std::int64_t micros;
    canalMsg message;
  } frames[] = {
      {0, EPOCH_1700000000 + 123'456, message(0x123, 0, {0xDE, 0xAD, 0xBE, 0xEF})},
      {1, EPOCH_1700000000 + 123'457, message(0x1ABCDEF0, CANAL_IDFLAG_EXTENDED, {0x11})},
      {0, EPOCH_1700000000 + 2'000'000, message(0x321, CANAL_IDFLAG_RTR, {}, 3)},
      {1, EPOCH_1700000000 + 3'999'999,
       message(0x1, CANAL_IDFLAG_EXTENDED | CANAL_IDFLAG_RTR, {}, 8)},
      {0, EPOCH_1700000000 + 3'600'000'000, message(0x7FF, 0, {1, 2, 3, 4, 5, 6, 7, 8})},
      {1, EPOCH_1700000000 + 3'600'000'001, message(0x000, 0, {})},
  };
  // The header is dated 5 s before the epoch constant, hence 10:13:15 PM. The frame times do not
  // count from this date but from the trigger block's.
  std::string text = AscLogWriter::header(EPOCH_1700000000 - 5'000'000);
  EXPECT_EQ(text, "date Tue Nov 14 10:13:15.000 PM 2023\nbase hex  timestamps absolute\n"
                  "internal events logged\n");
  AscLogWriter writer;
  for (const auto &frame : frames) {
    text += writer.frame(frame.channel, frame.micros, frame.message);
  }
  text += AscLogWriter::footer();
  // The block starts at the first frame's time cut to the millisecond, .123, and the remaining 456
  // microseconds go into that frame's offset. A reader has to add the two to get .123456 back.
  EXPECT_NE(text.find("Begin Triggerblock Tue Nov 14 10:13:20.123 PM 2023\n"), std::string::npos)
      << text;
  // The second frame lies 457 microseconds after the block's start. Channel 1 is written as 2,
  // since the log counts channels from 1, and the x after the id marks it as extended.
  EXPECT_NE(text.find("   0.000457 2  1ABCDEF0x       Rx   d 1 11\n"), std::string::npos) << text;
  const ReadResult back = read(text);
  EXPECT_EQ(back.error, "");
  // Stops here on a wrong count, since the loop below indexes both lists together.
  ASSERT_EQ(back.frames.size(), std::size(frames));
  for (std::size_t i = 0; i < std::size(frames); ++i) {
    const RecordedFrame &got = back.frames[i];
    EXPECT_EQ(got.hostMicros, frames[i].micros) << i;
    EXPECT_EQ(got.interfaceName, std::to_string(frames[i].channel + 1)) << i;
    EXPECT_EQ(got.message.id, frames[i].message.id) << i;
    EXPECT_EQ(got.message.flags, frames[i].message.flags) << i;
    EXPECT_EQ(got.message.sizeData, frames[i].message.sizeData) << i;
    EXPECT_EQ(std::vector<uint8_t>(got.message.data, got.message.data + 8),
              std::vector<uint8_t>(frames[i].message.data, frames[i].message.data + 8))
        << i;
  }
}

TEST_F(AscLog, LogsOfOtherWritersReadWithTheirBaseAndTimestamps) {
  // Absolute times add to the trigger block's date: 20.500 s + 0.020 s gives .520. Relative times
  // add up from frame to frame: 1.0 s, then 0.25 s more, gives 1.25 s after the date. Without a
  // date they count from 0, so 12.5 s is 12'500'000.
  const struct {
    const char *name;
    std::string text;
    std::vector<std::int64_t> micros; // of the frames read
    std::vector<std::uint32_t> ids;
    std::uint64_t skipped;
  } cases[] = {
      {"24-hour date, events between the frames",
       "date Tue Nov 14 22:13:20 2023\nbase hex  timestamps absolute\n"
       "no internal events logged\n// version 9.0.0\n"
       "Begin Triggerblock Tue Nov 14 22:13:20.500 2023\n"
       "   0.000000 Start of measurement\n"
       "   0.010000 1  Statistic: D 0 R 0 XD 0 XR 0 E 0 O 0 B 0.00%\n"
       "   0.015000 CAN 1 Status:chip status error active\n"
       "   0.020000 1  100             Rx   d 2 01 02  Length = 240000 BitCount = 62 ID = 256\n"
       "   0.030000 1  ErrorFrame\n"
       "   0.040000 CANFD   1 Rx        123                                   1 0 8  8 01 02 03 "
       "04 05 06 07 08        0    0     3000        0        0        0        0        0\n"
       "   0.050000 2  1FFFFFFFx       Tx   r\n"
       "   0.060000 1  7FF             Rx   d F 01 02 03 04 05 06 07 08\n"
       "End TriggerBlock\n",
       {EPOCH_1700000000 + 520'000, EPOCH_1700000000 + 550'000},
       {0x100, 0x1FFFFFFF},
       3},
      {"decimal base, relative times, German month",
       "date Mi Dez 25 10:00:00.000 am 2024\nbase dec  timestamps relative\n"
       "   1.000000 1  256             Rx   d 2 1 255\n"
       "   0.250000 3  536870911x      Rx   d 0\n",
       {1735120801000000, 1735120801250000},
       {256, 0x1FFFFFFF},
       0},
      {"no date at all", "base hex\n  12.5 1 10 Rx d 1 AA\n", {12'500'000}, {0x10}, 0},
  };
  for (const auto &c : cases) {
    const ReadResult back = read(c.text);
    EXPECT_EQ(back.error, "") << c.name;
    EXPECT_EQ(back.skipped, c.skipped) << c.name;
    ASSERT_EQ(back.frames.size(), c.ids.size()) << c.name;
    for (std::size_t i = 0; i < c.ids.size(); ++i) {
      EXPECT_EQ(back.frames[i].hostMicros, c.micros[i]) << c.name << " " << i;
      EXPECT_EQ(back.frames[i].message.id, c.ids[i]) << c.name << " " << i;
    }
  }
  // The loop compares only times and ids, so the data bytes, flags and channel are spot-checked
  // here.
  const ReadResult first = read(cases[0].text);
  EXPECT_EQ(first.frames[0].message.data[1], 0x02);
  EXPECT_EQ(first.frames[1].message.flags, CANAL_IDFLAG_EXTENDED | CANAL_IDFLAG_RTR);
  EXPECT_EQ(first.frames[1].interfaceName, "2");
  // In a decimal log the data bytes are decimal as well; 255 read as hex would not fit a byte.
  EXPECT_EQ(read(cases[1].text).frames[0].message.data[1], 255);
}

TEST_F(AscLog, BadFrameLinesAreRefusedWithTheLineAndTheReason) {
  // The id 800 lacks the x that would make it extended, so it exceeds 7FF. The id of twenty Fs
  // overflows even 64 bits and must not wrap into a valid one. The data byte 100 is hex for 256,
  // so it does not count as a byte and the frame comes up short.
  const struct {
    const char *line;
    const char *reason;
  } cases[] = {
      {"0.1 1 800 Rx d 1 00", "the id '800'"},
      {"0.1 1 20000000x Rx d 1 00", "the id '20000000x'"},
      {"0.1 1 FFFFFFFFFFFFFFFFFFFFx Rx d 1 00", "the id"},
      {"0.1 1 123 Rx d 3 01 02", "fewer data bytes"},
      {"0.1 1 123 Rx d 1 100", "fewer data bytes"},
      {"0.1 1 123 Rx d", "without its DLC"},
      {"0.1 1 123 Rx q 1", "the frame type 'q'"},
  };
  for (const auto &c : cases) {
    const ReadResult back = read(std::string("base hex\n0.0 1 100 Rx d 0\n") + c.line + "\n");
    EXPECT_EQ(back.frames.size(), 1u) << c.line;
    EXPECT_EQ(back.error.rfind("line 3: ", 0), 0u) << back.error;
    EXPECT_NE(back.error.find(c.reason), std::string::npos) << back.error;
  }
  // Times beyond what a 64-bit microsecond count holds are not events.
  EXPECT_TRUE(read("base hex\n9999999999999.0 1 100 Rx d 0\n").frames.empty());
}

// Needs no fixed time zone, as only the kind of log is told and no date is converted. Case,
// leading blanks and a comment line before the header must not matter.
TEST(AscDetection, TheHeaderTellsAnAscLogFromACandumpLog) {
  EXPECT_TRUE(looksLikeAscLog("date Tue Nov 14 22:13:20 2023\n"));
  EXPECT_TRUE(looksLikeAscLog("// comment\n  BASE HEX timestamps absolute\n"));
  EXPECT_FALSE(looksLikeAscLog("(1700000000.000000) can0 123#01\n"));
}

} // namespace
} // namespace canaltool
