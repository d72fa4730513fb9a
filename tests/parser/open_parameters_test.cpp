// The open-parameter string: accepted strings with the fields they yield, and rejections.
#include "channel/drv_params.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>

namespace canalusb {
namespace {

// Feeds open strings to parseOpenParameters and compares the outcome with a table, then checks the
// bit rate lookup on its own. A row of the table holds a string, whether it is accepted, and the
// fields it yields; small helpers build those fields from a common base, so that a row shows what
// differs. The parameterized test runs once for each row. The rate tests at the end check the
// timings by arithmetic and confirm that parser and lookup agree.
struct Fields {
  int32_t deviceId;
  std::u16string serial;
  uint16_t bitrateKbps;
  uint8_t tseg1;
  uint8_t tseg2;
  uint8_t sjw;
  uint16_t prescaler;
};

struct ParseCase {
  const char *name;
  std::string text;
  bool accepted;
  Fields fields; // checked only when accepted
};

// GoogleTest finds this overload by the type's namespace and prints the row's name instead of the
// raw bytes of the struct.
void PrintTo(const ParseCase &c, std::ostream *os) {
  *os << c.name;
}

// Pads text with repeated copies of fill up to exactly byteLength bytes.
std::string padTo(std::string text, const std::string &fill, size_t byteLength) {
  // Adds whole copies while they fit, and spaces make up the rest. "7;A1B2C3D4;500" has 14 bytes;
  // padded to 100 with ";extra" it takes 14 copies, reaching 98, and then two spaces. The text
  // must not be longer than byteLength, because the subtraction below is unsigned.
  while (text.size() + fill.size() <= byteLength) {
    text += fill;
  }
  text.append(byteLength - text.size(), ' ');
  return text;
}

const std::string IDEOGRAPHIC_SPACE = "\xE3\x80\x80"; // U+3000, three bytes of UTF-8

// This constant and those next to it must stay above PARSE_CASES: objects in one source file are
// initialized in the order of their definition, and the table copies them.
const Fields RATE_500 = {7, u"A1B2C3D4", 500, 14, 5, 4, 5};
const Fields EXPLICIT_13_2_1_25 = {7, u"A1B2C3D4", 0, 13, 2, 1, 25};
const Fields NONE = {};

// The bit rate is 0 here, the value that makes the parser take the timing from the string.
Fields explicitTiming(uint8_t tseg1, uint8_t tseg2, uint8_t sjw, uint16_t prescaler) {
  return {7, u"A1B2C3D4", 0, tseg1, tseg2, sjw, prescaler};
}

// Changes one field of the accepted 500 kbit/s result, so the other fields are still checked.
Fields withDeviceId(int32_t deviceId) {
  Fields f = RATE_500;
  f.deviceId = deviceId;
  return f;
}

Fields withSerial(std::u16string serial) {
  Fields f = RATE_500;
  f.serial = std::move(serial);
  return f;
}

// Numbers are narrowed before their range is checked. 1026 as tseg1 keeps its low 8 bits, 1026 -
// 1024 = 2, and passes, while -1 becomes 255 and fails. A prescaler of 66560 becomes 66560 - 65536
// = 1024, just within the limit, and a device id of 65543 becomes 7. In serials, two stray bytes
// give two U+FFFD, but a sequence cut short gives one. The byte limit applies to the raw text: 15
// bytes and 85 malformed ones make 100 and pass.
const ParseCase PARSE_CASES[] = {
    // Accepted forms.
    {"TableRate", "1234;A1B2C3D4;500", true, {1234, u"A1B2C3D4", 500, 14, 5, 4, 5}},
    {"TableRate1000", "7;A1B2C3D4;1000", true, {7, u"A1B2C3D4", 1000, 7, 2, 2, 5}},
    {"WhiteSpaceAroundAndInsideTokens",
     " 7 ; A1B2 C3D4 ; 1000 ",
     true,
     {7, u"A1B2C3D4", 1000, 7, 2, 2, 5}},
    {"UnicodeWhiteSpaceInsideTokens",
     "\xC2\xA0"
     "7\t;A1\xE2\x80\xA8"
     "B2C3\xC2\x85"
     "D4;5\xE3\x80\x80"
     "00\r\n",
     true, RATE_500},
    {"RunsOfSeparators", ";;7;;;A1B2C3D4;500;", true, RATE_500},
    {"ExtraTokensAfterTableRate", "7;A1B2C3D4;500;0;99;99;99;99", true, RATE_500},
    {"ExplicitTiming", "7;A1B2C3D4;0;13;2;1;25", true, EXPLICIT_13_2_1_25},
    {"ExtraTokensAfterExplicitTiming", "7;A1B2C3D4;0;13;2;1;25;x;99", true, EXPLICIT_13_2_1_25},
    {"TrailingTextAfterNumbersIgnored", "7z;A1B2C3D4;500kbit", true, RATE_500},
    {"SignedNumbers", "+7;A1B2C3D4;+0;+13;+2;+1;+25", true, EXPLICIT_13_2_1_25},

    // Explicit timing limits.
    {"PrescalerZero", "7;A1B2C3D4;0;13;2;1;0", true, explicitTiming(13, 2, 1, 0)},
    {"Prescaler1024", "7;A1B2C3D4;0;13;2;1;1024", true, explicitTiming(13, 2, 1, 1024)},
    {"Prescaler1025", "7;A1B2C3D4;0;13;2;1;1025", false, NONE},
    {"SegmentsAtUpperLimits", "7;A1B2C3D4;0;16;8;4;1", true, explicitTiming(16, 8, 4, 1)},
    {"SegmentsAtLowerLimits", "7;A1B2C3D4;0;1;1;1;1", true, explicitTiming(1, 1, 1, 1)},
    {"Tseg1Above16", "7;A1B2C3D4;0;17;2;1;25", false, NONE},
    {"Tseg1Zero", "7;A1B2C3D4;0;0;2;1;25", false, NONE},
    {"Tseg2Above8", "7;A1B2C3D4;0;13;9;1;25", false, NONE},
    {"Tseg2Zero", "7;A1B2C3D4;0;13;0;1;25", false, NONE},
    {"SjwAbove4", "7;A1B2C3D4;0;13;2;5;25", false, NONE},
    {"SjwZero", "7;A1B2C3D4;0;13;2;0;25", false, NONE},
    {"PrescalerMissing", "7;A1B2C3D4;0;13;2;1", false, NONE},
    {"AllTimingMissing", "7;A1B2C3D4;0", false, NONE},

    // Narrowing to the field widths by keeping the low bits.
    {"Tseg1MinusOneIs255", "7;A1B2C3D4;0;-1;2;1;25", false, NONE},
    {"Tseg1Of1026Is2", "7;A1B2C3D4;0;1026;2;1;25", true, explicitTiming(2, 2, 1, 25)},
    {"SjwOf257Is1", "7;A1B2C3D4;0;13;2;257;25", true, explicitTiming(13, 2, 1, 25)},
    {"PrescalerOf66560Is1024", "7;A1B2C3D4;0;13;2;1;66560", true, explicitTiming(13, 2, 1, 1024)},
    {"PrescalerMinusOneIs65535", "7;A1B2C3D4;0;13;2;1;-1", false, NONE},

    // Bit rates.
    {"Rate800NotInTable", "7;A1B2C3D4;800", false, NONE},
    {"RateMinus10", "7;A1B2C3D4;-10", false, NONE},
    {"Rate65536IsExplicit", "7;A1B2C3D4;65536;13;2;1;25", true, EXPLICIT_13_2_1_25},
    {"Rate65536WithoutTiming", "7;A1B2C3D4;65536", false, NONE},
    {"Rate65546Is10", "7;A1B2C3D4;65546", true, {7, u"A1B2C3D4", 10, 14, 5, 4, 250}},
    // 4294967796 has 500 in its low 16 bits, but saturates to 2147483647 (65535) first.
    {"TenDigitRateSaturates", "7;A1B2C3D4;4294967796", false, NONE},
    {"TenDigitRateSaturatesBeforeTiming", "7;A1B2C3D4;4294967296;13;2;1;25", false, NONE},
    // Saturates to -2147483648, whose low 16 bits are 0.
    {"NegativeRateSaturatesToZero", "7;A1B2C3D4;-9999999999;13;2;1;25", true, EXPLICIT_13_2_1_25},
    {"RateNotANumberIsExplicit", "7;A1B2C3D4;auto;13;2;1;25", true, EXPLICIT_13_2_1_25},

    // Serial text.
    {"SerialOf4Units", "7;A1B2;500", false, NONE},
    {"SerialOf9Units", "7;A1B2C3D4E;500", false, NONE},
    {"SerialOf8MultiByteCharacters",
     "7;\xC3\x84\xC3\x96\xC3\x9C\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F\xC3\xA9;500", true,
     withSerial(u"\u00C4\u00D6\u00DC\u00E4\u00F6\u00FC\u00DF\u00E9")},
    // Four characters outside the BMP are eight UTF-16 units.
    {"SerialOfFourSurrogatePairs",
     "7;\xF0\x9F\x98\x80\xF0\x9F\x98\x81\xF0\x9F\x98\x82\xF0\x9F\x98\x83;500", true,
     withSerial(u"\U0001F600\U0001F601\U0001F602\U0001F603")},
    {"SerialWithMalformedBytes", "7;A1B2C3\xFF\xFE;500", true, withSerial(u"A1B2C3\uFFFD\uFFFD")},
    {"SerialWithTruncatedSequence", "7;A1B2C3D\xE2\x82;500", true, withSerial(u"A1B2C3D\uFFFD")},
    // U+200B is not white space, so it counts towards the eight units.
    {"ZeroWidthSpaceIsKept", "7;A1B2C3D\xE2\x80\x8B;500", true, withSerial(u"A1B2C3D\u200B")},

    // Device id.
    {"DeviceIdNotANumber", "x;A1B2C3D4;500", true, withDeviceId(0)},
    {"DeviceIdMalformedUtf8", "\xC0\xAF;A1B2C3D4;500", true, withDeviceId(0)},
    {"DeviceId32767", "32767;A1B2C3D4;500", true, withDeviceId(32767)},
    {"DeviceId32768IsNegative", "32768;A1B2C3D4;500", true, withDeviceId(-32768)},
    {"DeviceId65535IsMinusOne", "65535;A1B2C3D4;500", true, withDeviceId(-1)},
    {"DeviceId65543Is7", "65543;A1B2C3D4;500", true, withDeviceId(7)},
    {"DeviceIdNegative", "-2;A1B2C3D4;500", true, withDeviceId(-2)},

    // Missing fields.
    {"RateMissing", "7;A1B2C3D4", false, NONE},
    {"SerialMissing", "7", false, NONE},
    {"Empty", "", false, NONE},
    {"SpacesOnly", "     ", false, NONE},
    {"SeparatorsOnly", ";;;;", false, NONE},
    {"WhiteSpaceAndSeparatorsOnly", " ; \t;\xE3\x80\x80; ", false, NONE},

    // The byte limit.
    {"PaddedWithSpacesTo100Bytes", padTo("7;A1B2C3D4;500", " ", 100), true, RATE_500},
    {"PaddedWithSpacesTo101Bytes", padTo("7;A1B2C3D4;500", " ", 101), false, NONE},
    {"PaddedWithTokensTo100Bytes", padTo("7;A1B2C3D4;500", ";extra", 100), true, RATE_500},
    {"PaddedWithTokensTo101Bytes", padTo("7;A1B2C3D4;500", ";extra", 101), false, NONE},
    // 43 characters but 101 bytes: the limit counts bytes.
    {"MultiByteSpacesTo100Bytes", padTo("7;A1B2C3D4;500", IDEOGRAPHIC_SPACE, 100), true, RATE_500},
    {"MultiByteSpacesTo101Bytes", "7;A1B2C3D4;500" + padTo("", IDEOGRAPHIC_SPACE, 87), false, NONE},
    {"MalformedBytesTo100Bytes", "7;A1B2C3D4;500;" + std::string(85, '\xFF'), true, RATE_500},
};

class ParseOpenParameters : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseOpenParameters, GivesResultAndFields) {
  const ParseCase &c = GetParam();
  OpenParameters out;
  ASSERT_EQ(parseOpenParameters(c.text.c_str(), &out), c.accepted) << "\"" << c.text << "\"";
  // After a rejection the contents of out are not examined, so no promise about them is tested.
  if (!c.accepted) {
    return;
  }
  const Fields &want = c.fields;
  EXPECT_EQ(out.deviceId, want.deviceId);
  EXPECT_EQ(std::u16string(out.serialText), want.serial);
  // The terminator has a slot of its own after the serial's units; the string built in the line
  // above depends on it to know where to stop.
  EXPECT_EQ(out.serialText[SERIAL_LENGTH], u'\0');
  EXPECT_EQ(out.bitrateKbps, want.bitrateKbps);
  EXPECT_EQ(out.timing.tseg1, want.tseg1);
  EXPECT_EQ(out.timing.tseg2, want.tseg2);
  EXPECT_EQ(out.timing.sjw, want.sjw);
  EXPECT_EQ(out.timing.prescaler, want.prescaler);
}

// GoogleTest uses the row's name as the test's name, so names in the table must be unique and made
// of letters and digits.
INSTANTIATE_TEST_SUITE_P(Strings, ParseOpenParameters, ::testing::ValuesIn(PARSE_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ParseOpenParametersPointers, NullTextOrOutputIsRejected) {
  OpenParameters out;
  EXPECT_FALSE(parseOpenParameters(nullptr, &out));
  EXPECT_FALSE(parseOpenParameters("7;A1B2C3D4;500", nullptr));
}

// A string far beyond the limit is rejected like one just past it.
TEST(ParseOpenParametersPointers, LongStringIsRejected) {
  // The part before the spaces would be accepted by itself, so the length is what causes the
  // rejection.
  const std::string text = "7;A1B2C3D4;500;" + std::string(100000, ' ');
  OpenParameters out;
  EXPECT_FALSE(parseOpenParameters(text.c_str(), &out));
}

struct RateRow {
  uint16_t bitrateKbps;
  BitTiming timing;
};

// The expected timings are written out here rather than read from the code under test, so a
// changed value there makes the test fail.
const RateRow RATE_ROWS[] = {
    {10, {14, 5, 4, 250}}, {20, {14, 5, 4, 125}}, {50, {14, 5, 4, 50}}, {100, {14, 5, 4, 25}},
    {125, {14, 5, 4, 20}}, {250, {14, 5, 4, 10}}, {500, {14, 5, 4, 5}}, {1000, {7, 2, 2, 5}},
};

TEST(BitTimingForRate, EveryTableRowGivesItsTimingAndRate) {
  constexpr uint32_t CLOCK_HZ = 50000000;
  for (const RateRow &row : RATE_ROWS) {
    // Adds the rate to the failure messages of this pass, which would otherwise not tell which row
    // was meant.
    SCOPED_TRACE(row.bitrateKbps);
    BitTiming t;
    ASSERT_TRUE(bitTimingForRate(row.bitrateKbps, &t));
    EXPECT_EQ(t.tseg1, row.timing.tseg1);
    EXPECT_EQ(t.tseg2, row.timing.tseg2);
    EXPECT_EQ(t.sjw, row.timing.sjw);
    EXPECT_EQ(t.prescaler, row.timing.prescaler);
    // A bit lasts 1 + tseg1 + tseg2 quanta, and a quantum lasts prescaler clock cycles. For 500
    // kbit/s that is 50000000 / (5 * 20) = 500000, and for 1000 it is 50000000 / (5 * 10) =
    // 1000000. The division leaves no remainder for these rows, so an exact comparison works.
    EXPECT_EQ(CLOCK_HZ / (t.prescaler * (1u + t.tseg1 + t.tseg2)), row.bitrateKbps * 1000u);

    // Sends the same rate through the parser, which must arrive at the timing that the direct
    // lookup gave.
    const std::string text = "1;A1B2C3D4;" + std::to_string(row.bitrateKbps);
    OpenParameters out;
    ASSERT_TRUE(parseOpenParameters(text.c_str(), &out));
    EXPECT_EQ(out.bitrateKbps, row.bitrateKbps);
    EXPECT_EQ(out.timing.prescaler, row.timing.prescaler);
    EXPECT_EQ(out.timing.tseg1, row.timing.tseg1);
  }
}

TEST(BitTimingForRate, OnlyTheEightRowsExist) {
  int rows = 0;
  // The counter is wider than the rate on purpose: a uint16_t would wrap from 65535 to 0 and the
  // loop would not end.
  for (uint32_t rate = 0; rate <= UINT16_MAX; ++rate) {
    BitTiming t;
    if (bitTimingForRate(static_cast<uint16_t>(rate), &t)) {
      ++rows;
    }
  }
  // Together with the test above, which finds its eight rates, this means no other 16-bit value
  // has a row. That includes 0, which therefore stays free to mean explicit timing.
  EXPECT_EQ(rows, 8);
}

} // namespace
} // namespace canalusb
