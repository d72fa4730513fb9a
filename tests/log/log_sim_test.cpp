// The simulated driver's log as an application receives it through its handler export: a
// refused open says which field and why, and with the level off nothing arrives.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "canal_library.h"
#include "canalusb/canalusb_log.h"

namespace {

using canalusb::testing::CanalLibrary;
using Lines = std::vector<std::pair<int, std::string>>;

// Drives the simulated driver through its loaded library and compares the error lines it logs with
// the expected text. One library object, loaded on first use, serves the tests here, so the
// simulated adapters and the log handler outlast a single test. The fixture therefore resets the
// adapters and installs its collector before each test, and takes the collector out afterwards.
// The tests then cause failures with bad open strings, unplugged adapters or forced result bytes,
// and filter the collected lines by level.
CanalLibrary &lib() {
  static CanalLibrary library(CANALUSB_SIM_LIBRARY);
  return library;
}

void collect(int level, const char *line, void *context) {
  static_cast<Lines *>(context)->emplace_back(level, line);
}

class SimDriverLogTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Takes the function from the loaded library, so the handler is set in the same log that
    // lib().open writes to.
    setHandler =
        reinterpret_cast<decltype(&canalusbSetLogHandler)>(lib().symbol("canalusbSetLogHandler"));
    ASSERT_NE(setHandler, nullptr);
    // Done before the collector is installed, so that nothing the reset might log ends up in
    // lines.
    ASSERT_EQ(lib().simReset(nullptr), 0); // SIM00001 and SIM00002
    ASSERT_EQ(setHandler(collect, &lines, CANALUSB_LOG_DEBUG), 0);
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped at a failed assertion, and then the pointer may still
    // be null.
    if (setHandler != nullptr) {
      setHandler(nullptr, nullptr, CANALUSB_LOG_FROM_ENVIRONMENT);
    }
  }

  // The collector listens at Debug, so lines of other levels may lie between the errors; they are
  // left out and the order is kept.
  std::vector<std::string> errorLines() const {
    std::vector<std::string> errors;
    for (const auto &[level, line] : lines) {
      if (level == CANALUSB_LOG_ERROR) {
        errors.push_back(line);
      }
    }
    return errors;
  }

  decltype(&canalusbSetLogHandler) setHandler = nullptr;
  Lines lines;
};

struct RefusedOpen {
  std::string params;
  std::string reason;
};

const std::string RATES =
    "not one of 10, 20, 50, 100, 125, 250, 500, 1000 (or 0 for explicit timing)";
const std::string NOT_UTF8 = " (the text is not valid UTF-8: malformed bytes read as U+FFFD)";

// Each string with the reason its line gives, after "open string refused: ".
const RefusedOpen REFUSED_OPENS[] = {
    {"", "field 1 (device id) is missing"},
    {" ; ;", "field 1 (device id) is missing"},
    {"1", "field 2 (serial) is missing"},
    {"1;SIM0001;500", "field 2 (serial) 'SIM0001' is 7 characters long, not 8"},
    {"1;SIM00001", "field 3 (bit rate) is missing"},
    {"1;SIM00001;800", "field 3 (bit rate) '800' reads as 800 kbit/s, " + RATES},
    {"1;SIM00001;-10", "field 3 (bit rate) '-10' reads as 65526 kbit/s, " + RATES},
    {"1;SIM00001;0;13;2;1",
     "field 7 (prescaler) is missing: bit rate 0 needs TSEG1;TSEG2;SJW;PRESCALER"},
    {"1;SIM00001;0;17;2;1;25", "field 4 (tseg1) '17' reads as 17, out of range 1 to 16"},
    {"1;SIM00001;0;13;9;1;25", "field 5 (tseg2) '9' reads as 9, out of range 1 to 8"},
    {"1;SIM00001;0;13;2;5;25", "field 6 (sjw) '5' reads as 5, out of range 1 to 4"},
    {"1;SIM00001;0;13;2;1;1025",
     "field 7 (prescaler) '1025' reads as 1025, out of range 0 to 1024"},
    {"1;SIM00001;500;" + std::string(86, 'x'), "longer than 100 bytes"},
    // A byte that is not UTF-8 is read as U+FFFD and said so; U+FFFD spelt out is not.
    {"1;SIM\xFF"
     "01;500",
     "field 2 (serial) 'SIM\\uFFFD01' is 6 characters long, not 8" + NOT_UTF8},
    {"1;SIM\xEF\xBF\xBD"
     "01;500",
     "field 2 (serial) 'SIM\\uFFFD01' is 6 characters long, not 8"},
};

// Comparing with a vector of one element checks the text and also that no second error line
// follows. The reasons show the value after narrowing: "-10" reads as 65526, which is 65536 - 10.
// The row for the length limit has 15 bytes before its 86 fillers, 101 in total.
TEST_F(SimDriverLogTest, ARefusedOpenStringGivesOneErrorLineNamingTheField) {
  for (const RefusedOpen &c : REFUSED_OPENS) {
    lines.clear();
    EXPECT_EQ(lib().open(c.params.c_str(), 0), 0) << c.params;
    EXPECT_EQ(errorLines(),
              std::vector<std::string>{"canalusb: error: open string refused: " + c.reason})
        << c.params;
  }
}

TEST_F(SimDriverLogTest, AMissingAdapterIsNamedWithTheAdaptersSeen) {
  EXPECT_EQ(lib().open("1;SIM00009;500", 0), 0);
  const std::vector<std::string> errors = errorLines();
  ASSERT_FALSE(errors.empty());
  // Just the first error is compared, so further error lines after it are allowed.
  EXPECT_EQ(errors[0], "canalusb: error: no adapter with serial SIM00009 among the 2 present");

  lines.clear();
  // Replaces the two default adapters with a single one, so the count in the message must drop
  // from 2 to 1 and SIM00001 is no longer found.
  ASSERT_EQ(lib().simReset("ABCDEF01:1"), 0);
  EXPECT_EQ(lib().open("1;SIM00001;500", 0), 0);
  ASSERT_FALSE(errorLines().empty());
  EXPECT_EQ(errorLines()[0],
            "canalusb: error: no adapter with serial SIM00001 among the 1 present");
}

TEST_F(SimDriverLogTest, NoAdapterAtAllIsSaid) {
  // With both adapters gone, the message changes its form instead of reporting 0 present.
  ASSERT_EQ(lib().simUnplug("SIM00001"), 0);
  ASSERT_EQ(lib().simUnplug("SIM00002"), 0);
  EXPECT_EQ(lib().open("1;00000000;500", 0), 0);
  ASSERT_FALSE(errorLines().empty());
  EXPECT_EQ(errorLines()[0], "canalusb: error: no adapter present (serial 00000000 requested)");
}

TEST_F(SimDriverLogTest, AGoodOpenLogsNoError) {
  const canalHandle handle = lib().open("1;SIM00001;500", 0);
  ASSERT_GT(handle, 0);
  EXPECT_EQ(lib().close(handle), CANAL_ERROR_SUCCESS);
  EXPECT_EQ(errorLines(), std::vector<std::string>{});
}

// The adapter's side of a failed open: the device id it reports, and the request it
// refused with its result byte.
TEST_F(SimDriverLogTest, AnAdapterThatRefusesTheOpenIsNamedWithItsAnswer) {
  // The serial matches an adapter that is present, so the open gets as far as comparing device
  // ids, 1 against 7.
  EXPECT_EQ(lib().open("7;SIM00001;500", 0), 0);
  EXPECT_EQ(errorLines(),
            std::vector<std::string>{
                "canalusb: error: open failed: the adapter's device id is 1, the open string "
                "asks for 7"});

  struct Refusal {
    unsigned char request;
    std::string line;
  };
  const Refusal refusals[] = {
      {0x17, "open failed: reading the device id: get device id (0x17): adapter answered result 4"},
      {0x01, "open failed: configuring the bit timing: configure (0x01): adapter answered "
             "result 4"},
      {0x03, "open failed: starting the CAN interface: start (0x03): adapter answered result 4"},
  };
  for (const Refusal &r : refusals) {
    lines.clear();
    ASSERT_EQ(lib().simSetResult("SIM00001", r.request, 4), 0);
    EXPECT_EQ(lib().open("1;SIM00001;500", 0), 0);
    // Puts the normal answer back before the next row. Otherwise two refusals would be in force at
    // once, and the line could name the earlier row's request.
    ASSERT_EQ(lib().simSetResult("SIM00001", r.request, 0), 0);
    EXPECT_EQ(errorLines(), std::vector<std::string>{"canalusb: error: " + r.line});
  }
}

TEST_F(SimDriverLogTest, WithTheLevelOffNothingIsDelivered) {
  // The collector stays installed, so an empty result is due to the level and not to a missing
  // handler.
  ASSERT_EQ(setHandler(collect, &lines, CANALUSB_LOG_OFF), 0);
  for (const RefusedOpen &c : REFUSED_OPENS) {
    EXPECT_EQ(lib().open(c.params.c_str(), 0), 0) << c.params;
  }
  EXPECT_EQ(lib().open("1;SIM00009;500", 0), 0);
  // Compares the unfiltered lines, so a line of any level would fail the test.
  EXPECT_EQ(lines, Lines{});
}

} // namespace
