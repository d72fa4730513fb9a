// Parsing the SERIAL:DEVICEID list and the serial numbers derived from serial texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backends/sim/adapter_list.h"

namespace canalusb::sim {
namespace {

struct Entry {
  std::string serial;
  uint32_t deviceId;
};

TEST(AdapterListTest, ValidListsKeepOrderAndValues) {
  const struct {
    const char *text;
    std::vector<Entry> expected;
  } cases[] = {
      {"", {{"SIM00001", 1}, {"SIM00002", 2}}},
      {"A1B2C3D4:7", {{"A1B2C3D4", 7}}},
      {"ABCDEF01:0,A1B2C3D4:65535", {{"ABCDEF01", 0}, {"A1B2C3D4", 65535}}},
      {"DUP:1,DUP:2", {{"DUP", 1}, {"DUP", 2}}},
      {"x:00042", {{"x", 42}}},
      {"ed000200:3", {{"ed000200", 3}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    const auto adapters = parseAdapterList(c.text);
    ASSERT_TRUE(adapters.has_value());
    ASSERT_EQ(adapters->size(), c.expected.size());
    for (size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ((*adapters)[i].serialText, c.expected[i].serial);
      EXPECT_EQ((*adapters)[i].deviceId, c.expected[i].deviceId);
    }
  }
}

TEST(AdapterListTest, MalformedListsYieldNothing) {
  const char *cases[] = {
      "SIM00001",        // no id
      "SIM00001:",       // empty id
      ":1",              // empty serial
      "SIM00001:65536",  // id too large
      "SIM00001:123456", // too many digits
      "SIM00001:-1",     // sign
      "SIM00001:1x",     // trailing junk
      "SIM00001:1,",     // empty entry at the end
      ",SIM00001:1",     // empty entry at the start
      "A:1,,B:2",        // empty entry inside
      "SIM 0001:1",      // white space
      " SIM00001:1",     // white space
      "SIM#0001:1",      // would split the interface path
      "SIM:0001:1",      // second colon
      "SIM00001:1;B:2",  // wrong separator
  };
  for (const char *text : cases) {
    EXPECT_FALSE(parseAdapterList(text).has_value()) << text;
  }
  EXPECT_TRUE(parseAdapterList(std::string(MAX_SERIAL_TEXT_CHARS, 'S') + ":1").has_value());
  EXPECT_FALSE(parseAdapterList(std::string(MAX_SERIAL_TEXT_CHARS + 1, 'S') + ":1").has_value());
}

TEST(AdapterListTest, SerialNumbersComeFromHexTextsOrAHash) {
  EXPECT_EQ(serialNumberFromText("A1B2C3D4"), 0xA1B2C3D4u);
  EXPECT_EQ(serialNumberFromText("ff"), 0xFFu);
  // Not hexadecimal, or longer than eight digits: hashed, and distinct texts differ.
  EXPECT_NE(serialNumberFromText("SIM00001"), serialNumberFromText("SIM00002"));
  EXPECT_NE(serialNumberFromText("A1B2C3D4E"), 0xA1B2C3D4u);
  EXPECT_EQ(serialNumberFromText("SIM00001"), serialNumberFromText("SIM00001"));
}

} // namespace
} // namespace canalusb::sim
