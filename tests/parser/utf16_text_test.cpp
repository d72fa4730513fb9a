// The UTF-16 helpers under the open-parameter parser: conversion, white space, tokens, numbers.
#include "platform/utf16_text.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace canalusb::text {
namespace {

// The buffer holds capacity + 1 units, all '#' at first, so a terminator that was never written or
// a write past the end shows up. The returned count leaves out the terminating zero, which is
// expected right after the last unit. The capacity must be at least 1: with 0, the same unit would
// have to be both the zero and the guard.
std::u16string convert(const std::string &bytes, size_t capacity = 256) {
  std::vector<char16_t> out(capacity + 1, u'#'); // one guard unit past the capacity
  const size_t written = utf8ToUtf16(bytes.data(), bytes.size(), out.data(), capacity);
  EXPECT_EQ(out[written], u'\0');
  EXPECT_EQ(out[capacity], u'#') << "wrote past the capacity";
  return std::u16string(out.data(), written);
}

struct ConversionCase {
  const char *name;
  std::string bytes;
  std::u16string units;
};

// Bytes that can't begin or continue a valid sequence become one U+FFFD each: E0 80 AF gives
// three, because 80 is not allowed after E0. A cut-off but valid prefix such as F0 9F 98 gives
// just one. The literals split before "A" are split because a hex escape takes in every hex digit
// that follows, so "\x80A" would be read as a single escape.
const ConversionCase CONVERSION_CASES[] = {
    {"Ascii", "A1;b 2", u"A1;b 2"},
    {"TwoByte", "\xC3\xA9", u"\u00E9"},
    {"ThreeByte", "\xE2\x82\xAC", u"\u20AC"},
    {"FourByteIsSurrogatePair", "\xF0\x9F\x98\x80", u"\U0001F600"},
    {"LargestCodePoint", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
    {"LoneContinuation",
     "\x80"
     "A",
     u"\uFFFDA"},
    {"InvalidLeadBytes", "\xC0\xC1\xF5\xFF", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"OverlongTwoByte", "\xC0\xAF", u"\uFFFD\uFFFD"},
    {"OverlongThreeByte", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
    {"EncodedSurrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
    {"BeyondU10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
    // A valid prefix cut short is one replacement; the byte that cut it is read afresh.
    {"TruncatedAtEnd", "A\xF0\x9F\x98", u"A\uFFFD"},
    {"TruncatedBeforeAscii",
     "\xE2\x82"
     "A",
     u"\uFFFDA"},
    {"TruncatedBeforeLead", "\xE2\xC3\xA9", u"\uFFFD\u00E9"},
    {"Empty", "", u""},
};

class Utf8ToUtf16 : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(Utf8ToUtf16, ConvertsLeniently) {
  EXPECT_EQ(convert(GetParam().bytes), GetParam().units);
}

// The case name becomes part of the test name, so it has to be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Bytes, Utf8ToUtf16, ::testing::ValuesIn(CONVERSION_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Utf8ToUtf16Capacity, StopsAtCapacityWithoutSplittingAPair) {
  // The capacity includes the terminating zero: of 4 units, three hold letters and the last holds
  // the zero.
  EXPECT_EQ(convert("abcdef", 4), u"abc");
  EXPECT_EQ(convert("ab\xF0\x9F\x98\x80", 4), u"ab"); // the pair needs two units and the zero
  // Two letters, two surrogates and the zero fill 5 units exactly.
  EXPECT_EQ(convert("ab\xF0\x9F\x98\x80", 5), u"ab\U0001F600");
  // A capacity of 1 has room for the zero alone, so the result is empty yet still terminated.
  EXPECT_EQ(convert("abc", 1), u"");
}

TEST(Utf8ToUtf16Capacity, ZeroCapacityWritesNothing) {
  char16_t guard = u'#';
  // Called directly because convert() expects a terminator, and with no capacity not even that may
  // be written.
  EXPECT_EQ(utf8ToUtf16("abc", 3, &guard, 0), 0u);
  EXPECT_EQ(guard, u'#');
}

TEST(IsWhiteSpace, ClassifiesTheListedUnitsOnly) {
  const char16_t spaces[] = {0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680,
                             0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (const char16_t unit : spaces) {
    EXPECT_TRUE(isWhiteSpace(unit)) << std::hex << static_cast<int>(unit);
  }
  // Mostly the direct neighbours of the units above, such as 0x0008 and 0x000E around 0x0009 to
  // 0x000D, to catch a range that is off by one. Invisible units such as 0x200B and 0xFEFF must
  // not count as white space either.
  const char16_t others[] = {0x0000, 0x0008, 0x000E, 0x001C, 0x001F, 0x0021, 0x0084, 0x00A1, 0x00FF,
                             0x0100, 0x167F, 0x180E, 0x1FFF, 0x200B, 0x2027, 0x202A, 0x205E, 0x2060,
                             0x2FFF, 0x3001, 0xFEFF, 0xFFFD, u';',   u'0',   u'A'};
  for (const char16_t unit : others) {
    EXPECT_FALSE(isWhiteSpace(unit)) << std::hex << static_cast<int>(unit);
  }
}

TEST(StripWhiteSpace, RemovesWhiteSpaceEverywhere) {
  const struct {
    std::u16string in;
    std::u16string out;
  } cases[] = {
      {u" 7 ; A1B2 C3D4 ;\t1000\r\n", u"7;A1B2C3D4;1000"},
      {u"\u00A0a\u3000b\u2028c\u0085", u"abc"},
      {u"   ", u""},
      {u"", u""},
      {u"abc", u"abc"},
  };
  for (const auto &c : cases) {
    // The function gets a bare pointer, so the embedded zero is its only sign of where to stop.
    std::u16string buffer = c.in + u'\0' + u"tail"; // nothing after the terminator moves
    stripWhiteSpace(buffer.data());
    // Building from c_str() reads up to the first zero, which gives the shortened text; buffer
    // itself keeps its original size, so the tail can be checked at its end.
    EXPECT_EQ(std::u16string(buffer.c_str()), c.out);
    EXPECT_EQ(buffer.substr(buffer.size() - 4), u"tail");
  }
  // A null pointer must be accepted; the test passes here by not crashing.
  stripWhiteSpace(nullptr);
}

// Takes s by value because tokenize cuts the text in place and its context points into it. Each
// token is copied out before the next call, so the result outlives s.
std::vector<std::u16string> allTokens(std::u16string s) {
  std::vector<std::u16string> tokens;
  char16_t *context = nullptr;
  for (char16_t *t = tokenize(s.data(), u';', &context); t != nullptr;
       t = tokenize(nullptr, u';', &context)) {
    tokens.emplace_back(t);
  }
  // Once exhausted it stays exhausted.
  EXPECT_EQ(tokenize(nullptr, u';', &context), nullptr);
  return tokens;
}

TEST(Tokenize, HasWcstokSemantics) {
  using Tokens = std::vector<std::u16string>;
  // Runs of delimiters count as one, and those at either end are skipped, so there are no empty
  // tokens: ";;7;;;A1B2C3D4;500;" still gives three, and ";;;" gives none.
  const struct {
    std::u16string in;
    Tokens tokens;
  } cases[] = {
      {u"7;A1B2C3D4;500", {u"7", u"A1B2C3D4", u"500"}},
      {u";;7;;;A1B2C3D4;500;", {u"7", u"A1B2C3D4", u"500"}},
      {u"abc", {u"abc"}},
      {u"a;", {u"a"}},
      {u";", {}},
      {u";;;", {}},
      {u"", {}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(allTokens(c.in), c.tokens);
  }
}

TEST(ReadDecimal, HasWcstolBase10Semantics) {
  // Reading stops at the first unit that is not a digit, so "0x10" gives 0. Values out of range
  // stick at the nearest limit instead of wrapping: 4294967796 is 2^32 + 500 and would come out as
  // 500 if it were cut to 32 bits.
  const struct {
    std::u16string in;
    int32_t value;
  } cases[] = {
      {u"0", 0},
      {u"1234", 1234},
      {u"7x", 7},
      {u"12 3", 12},
      {u"x", 0},
      {u"", 0},
      {u"+5", 5},
      {u"-5", -5},
      {u"+", 0},
      {u"-", 0},
      {u"+-5", 0},
      {u"--5", 0},
      {u" \t12", 12},
      {u"0000000000000000000012", 12},
      {u"2147483647", INT32_MAX},
      {u"2147483648", INT32_MAX},
      {u"4294967796", INT32_MAX},
      {u"99999999999999999999999999", INT32_MAX},
      {u"-2147483648", INT32_MIN},
      {u"-2147483649", INT32_MIN},
      {u"-99999999999999999999999999", INT32_MIN},
      {u"\uFF11", 0}, // a fullwidth digit is not a decimal digit here
      {u"0x10", 0},
  };
  for (const auto &c : cases) {
    // c refers to an element of cases, so the pointer difference is the index of the failing row.
    EXPECT_EQ(readDecimal(c.in.c_str()), c.value) << "index " << (&c - cases);
  }
  EXPECT_EQ(readDecimal(nullptr), 0);
}

} // namespace
} // namespace canalusb::text
