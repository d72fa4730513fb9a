/*
 * Feeds frames with chosen timestamps and clock readings into an IdTable and checks the rows and
 * totals it gives back, then checks how such rows are sorted, rendered and cut to a terminal's
 * width. A frame's own microsecond timestamp yields the period, while the seconds passed to add
 * and snapshot yield age and rate. Taking a snapshot also resets the marks of changed bytes, so
 * the order and number of snapshot calls matter here.
 */
#include "top/id_table.h"

#include <gtest/gtest.h>

#include "top/terminal.h"
#include "top/top_view.h"

namespace canaltool {
namespace {

canalMsg frame(std::uint32_t id, std::uint32_t stamp, std::uint8_t first = 0,
               bool extended = false) {
  canalMsg message{};
  message.id = id;
  message.flags = extended ? CANAL_IDFLAG_EXTENDED : 0;
  message.sizeData = 2;
  message.data[0] = first;
  message.data[1] = 0xBB;
  message.timestamp = stamp;
  return message;
}

TEST(IdTable, KeepsExtendedAndStandardIdsApartWithPeriodsAcrossTheClockWrap) {
  IdTable table;
  table.add(frame(0x123, 0xFFFFF000u), 1.0);
  table.add(frame(0x123, 0x00001000u), 1.1); // 8192 us later, past the wrap
  table.add(frame(0x123, 0, 0, true), 1.1);
  const std::vector<IdRow> rows = table.snapshot(1.5);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_FALSE(rows[0].extended);
  EXPECT_EQ(rows[0].count, 2u);
  // In unsigned 32-bit arithmetic 0x00001000 - 0xFFFFF000 is 0x2000, that is 8192 us or 8.192 ms.
  // The 0.1 s between the two add calls plays no part in it.
  EXPECT_DOUBLE_EQ(rows[0].periodMillis, 8.192);
  EXPECT_NEAR(rows[0].ageSeconds, 0.4, 1e-9);
  EXPECT_TRUE(rows[1].extended);
  // One frame has no predecessor to measure from, and -1 says so.
  EXPECT_EQ(rows[1].periodMillis, -1);
  const ChannelTotals totals = table.totals();
  EXPECT_EQ(totals.frames, 3u);
  EXPECT_EQ(totals.bits, 2u * 75 + 100);
  // The snapshot's time, 1.05, lies before the frame's 1.1; the age is held at 0 instead of
  // becoming -0.05.
  EXPECT_EQ(table.snapshot(1.05)[1].ageSeconds, 0.0) << "seen after the clock was read";
}

TEST(IdTable, RatesOverWholeWindowsAndChangesSinceTheLastSnapshot) {
  IdTable table;
  double now = 0;
  for (int i = 0; i < 250; ++i, now += 0.01) { // 100 frames/s, the first byte counting
    table.add(frame(0x10, static_cast<std::uint32_t>(i * 10'000), static_cast<std::uint8_t>(i)),
              now);
    if (i == 120) {
      EXPECT_NEAR(table.snapshot(now)[0].rate, 100.0, 1.0) << "after a whole window";
    }
  }
  IdRow row = table.snapshot(now)[0];
  EXPECT_NEAR(row.rate, 100.0, 1.0) << "the window running since the last one";
  // Bit n stands for data byte n. Byte 0 follows i while byte 1 stays 0xBB, so bit 0 alone is set.
  EXPECT_EQ(row.changed, 0b01) << "only the counting byte";
  EXPECT_EQ(table.snapshot(now)[0].changed, 0) << "nothing new since";
  table.snapshot(now + 3);
  EXPECT_EQ(table.snapshot(now + 3)[0].rate, 0.0) << "an id gone quiet";
  table.clear();
  EXPECT_TRUE(table.snapshot(now).empty());
  EXPECT_EQ(table.totals().frames, 250u) << "clearing keeps the totals";
}

TEST(IdTable, RowsAreBoundedAndFurtherIdsOnlyCounted) {
  IdTable table;
  for (std::uint32_t id = 0; id < IdTable::MAX_IDS + 10; ++id) {
    table.add(frame(id, 0, 0, true), 0);
  }
  EXPECT_EQ(table.snapshot(0).size(), IdTable::MAX_IDS);
  // Frames of the ten ids beyond the limit get no row but still count in the frame total below.
  EXPECT_EQ(table.totals().untracked, 10u);
  EXPECT_EQ(table.totals().frames, IdTable::MAX_IDS + 10);
}

TEST(TopView, SortsAndMarksChangedBytesInTextAndOnATerminal) {
  ChannelFigures channel;
  channel.name = "SIM00002";
  channel.bitRate = 500'000;
  channel.loadPercent = 2.9;
  channel.status = "0x00000002";
  IdRow slow;
  slow.id = 0x1ABCDEF0;
  slow.extended = true;
  slow.rate = 50;
  slow.ageSeconds = 0.01;
  slow.length = 3;
  slow.data[0] = 0xAA;
  slow.data[1] = 0xBB;
  slow.data[2] = 0xCC;
  // Bits 1 and 2 mark BB and CC, shown with an asterisk in plain text and in inverse video on a
  // terminal.
  slow.changed = 0b110;
  IdRow fast;
  fast.id = 0x7FF;
  fast.rate = 100;
  fast.ageSeconds = 0.2;
  fast.remote = true;
  channel.rows = {slow, fast};
  const std::vector<std::string> byId = renderTop({channel}, {SortOrder::Id, false, false, false});
  ASSERT_EQ(byId.size(), 7u);
  EXPECT_EQ(byId[2], "SIM00002  500 kbit/s  load   2.9 %  in 0/s  out 0/s");
  EXPECT_EQ(byId[3], "  status 0x00000002");
  EXPECT_EQ(byId[5].find("  7FF "), 0u) << "standard ids first";
  EXPECT_NE(byId[5].find("[0] remote request"), std::string::npos) << byId[5];
  EXPECT_NE(byId[6].find("[3] AA BB*CC*"), std::string::npos) << byId[6];
  const std::vector<std::string> byAge = renderTop({channel}, {SortOrder::Age, true, true, true});
  EXPECT_NE(byAge[0].find("[frozen]"), std::string::npos);
  // Ages of 0.01 s and 0.2 s put the extended id first, the reverse of the order by id.
  EXPECT_EQ(byAge[5].find("  1ABCDEF0 "), 0u) << "the youngest first";
  EXPECT_NE(byAge[5].find("[3] AA \x1b[7mBB\x1b[0m \x1b[7mCC\x1b[0m"), std::string::npos);
  std::vector<IdRow> rows = channel.rows;
  sortRows(rows, SortOrder::Rate);
  EXPECT_EQ(rows[0].id, 0x7FFu);
}

TEST(Terminal, LinesAreCutToTheWidthWithEscapesTakingNone) {
  EXPECT_EQ(fitToWidth("abcdef", 4), "abcd");
  EXPECT_EQ(fitToWidth("ab\x1b[7mcd\x1b[0mef", 4), "ab\x1b[7mcd\x1b[0m");
  // The text is cut after c, yet the reset sequence behind the cut is kept; without it the inverse
  // video would run on into whatever is printed next.
  EXPECT_EQ(fitToWidth("ab\x1b[7mcdef\x1b[0m", 3), "ab\x1b[7mc\x1b[0m");
  EXPECT_EQ(fitToWidth("ab", 10), "ab");
}

} // namespace
} // namespace canaltool
