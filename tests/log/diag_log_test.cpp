// The diagnostic log: levels from CANALUSB_DEBUG, the lines a handler receives, standard
// error, cut lines, and handlers replaced while threads log.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "canalusb/canalusb_log.h"
#include "platform/diag_log.h"

namespace {

using canalusb::diag::Level;
using canalusb::diag::levelFromText;
using canalusb::diag::MAX_LINE_BYTES;

// Checks how level text is read and what the log hands to a handler or to standard error. The
// fixture installs collect with its own vector as the context, the tests log through CANALUSB_LOG,
// and the pairs of level and text that arrive are compared with literal lines. The handler and the
// level are shared by the whole program, so a test that changes them has the environment's setting
// restored when it is done. The concurrency test works outside the fixture and gives each
// installed handler a sink of its own.
struct LevelCase {
  const char *text;
  Level level;
};

// Text made of digits alone is read as a number, where 3 or more means Debug even if the number
// would overflow an integer. The level words match whole and in either case. Other text that is
// not empty gives Error, so "2x", " 2" and "-1" do not count as numbers.
TEST(LogLevelTest, ReadFromTheEnvironmentText) {
  const LevelCase cases[] = {
      {nullptr, Level::Off},
      {"", Level::Off},
      {"0", Level::Off},
      {"000", Level::Off},
      {"off", Level::Off},
      {"OFF", Level::Off},
      {"1", Level::Error},
      {"2", Level::Info},
      {"3", Level::Debug},
      {"03", Level::Debug},
      {"4", Level::Debug},
      {"10", Level::Debug},
      {"99999999999999999999999", Level::Debug},
      {"error", Level::Error},
      {"Info", Level::Info},
      {"DEBUG", Level::Debug},
      {"yes", Level::Error},
      {"-1", Level::Error},
      {" 2", Level::Error},
      {"2x", Level::Error},
      {"debugger", Level::Error},
      {"inf", Level::Error},
  };
  for (const LevelCase &c : cases) {
    EXPECT_EQ(levelFromText(c.text), c.level) << (c.text == nullptr ? "(null)" : c.text);
  }
}

TEST(LogLevelTest, TheEnvironmentIsReadWhenTheProgramIsLoaded) {
  const Level expected = levelFromText(std::getenv("CANALUSB_DEBUG"));
  EXPECT_EQ(canalusb::diag::environmentLevel(), expected);
  // Forces a known level first, so that the next call has to bring the environment's level back
  // rather than find it in place.
  ASSERT_EQ(canalusbSetLogHandler(nullptr, nullptr, CANALUSB_LOG_DEBUG), 0);
  ASSERT_EQ(canalusbSetLogHandler(nullptr, nullptr, CANALUSB_LOG_FROM_ENVIRONMENT), 0);
  EXPECT_EQ(canalusb::diag::activeLevel.load(), static_cast<int>(expected));
}

using Lines = std::vector<std::pair<int, std::string>>;

// The context must point to a Lines. The text is copied into a string, so the line pointer is
// needed only during the call.
void collect(int level, const char *line, void *context) {
  static_cast<Lines *>(context)->emplace_back(level, line);
}

class LogHandlerTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(canalusbSetLogHandler(collect, &lines, CANALUSB_LOG_DEBUG), 0);
  }
  void TearDown() override {
    // The installed context points into this fixture object, so the handler has to go before the
    // object is destroyed.
    canalusbSetLogHandler(nullptr, nullptr, CANALUSB_LOG_FROM_ENVIRONMENT);
  }

  // The one line that logging text at Info gives.
  std::string lineFor(const std::string &text) {
    lines.clear();
    // The text goes in as an argument and not as the format, so a percent sign in it is not
    // interpreted.
    CANALUSB_LOG(Info, "%s", text.c_str());
    EXPECT_EQ(lines.size(), 1u);
    // EXPECT_EQ does not stop the function, and back() on an empty vector is undefined, hence the
    // test for empty.
    return lines.empty() ? std::string() : lines.back().second;
  }

  Lines lines;
};

TEST_F(LogHandlerTest, EachLineNamesItsLevel) {
  CANALUSB_LOG(Error, "open refused: %s", "field 2");
  CANALUSB_LOG(Info, "%d frames dropped", 12);
  CANALUSB_LOG(Debug, "request %#x failed", 0x21);
  const Lines expected = {{CANALUSB_LOG_ERROR, "canalusb: error: open refused: field 2"},
                          {CANALUSB_LOG_INFO, "canalusb: info: 12 frames dropped"},
                          {CANALUSB_LOG_DEBUG, "canalusb: debug: request 0x21 failed"}};
  EXPECT_EQ(lines, expected);
}

TEST_F(LogHandlerTest, TheLevelSelectsWhatIsDelivered) {
  for (int level = CANALUSB_LOG_OFF; level <= CANALUSB_LOG_DEBUG; ++level) {
    lines.clear();
    ASSERT_EQ(canalusbSetLogHandler(collect, &lines, level), 0);
    CANALUSB_LOG(Error, "e");
    CANALUSB_LOG(Info, "i");
    CANALUSB_LOG(Debug, "d");
    // The level's value is also the expected count: Off gives 0 lines, Error 1, Info 2 and Debug
    // 3. Together with the level check below, this shows that the right lines came through.
    ASSERT_EQ(lines.size(), static_cast<size_t>(level)) << "level " << level;
    for (const auto &[lineLevel, line] : lines) {
      EXPECT_LE(lineLevel, level) << line;
    }
  }
}

TEST_F(LogHandlerTest, ALevelOutOfRangeChangesNothing) {
  Lines other;
  EXPECT_EQ(canalusbSetLogHandler(collect, &other, -2), -1);
  EXPECT_EQ(canalusbSetLogHandler(collect, &other, 4), -1);
  // Logged at Debug, the most detailed level, so its arrival shows that the refused calls changed
  // neither the handler nor the level.
  CANALUSB_LOG(Debug, "still here");
  EXPECT_TRUE(other.empty());
  EXPECT_EQ(lines.size(), 1u);
}

TEST_F(LogHandlerTest, LongLinesAreCutAtTheLimit) {
  const std::string prefix = "canalusb: info: ";
  const std::string fits(MAX_LINE_BYTES - prefix.size(), 'f');
  EXPECT_EQ(lineFor(fits), prefix + fits) << "a line of exactly the limit is whole";

  const std::string cut = lineFor(fits + "x");
  EXPECT_EQ(cut.size(), MAX_LINE_BYTES);
  // One byte too many costs three bytes of text: the dots take their place, and the line stays at
  // exactly MAX_LINE_BYTES.
  EXPECT_EQ(cut, prefix + fits.substr(0, fits.size() - 3) + "...");

  EXPECT_EQ(lineFor(std::string(100000, 'y')).size(), MAX_LINE_BYTES);
}

TEST_F(LogHandlerTest, ACutNeverSplitsACharacter) {
  // Two-byte characters from an odd offset: the cut falls inside one unless it backs off.
  std::string text = "a";
  for (int i = 0; i < 400; ++i) {
    text += "\xC3\xA9";
  }
  const std::string line = lineFor(text);
  ASSERT_LE(line.size(), MAX_LINE_BYTES);
  // Backing off to a character boundary may shorten the line, but by three bytes at most.
  ASSERT_GT(line.size(), MAX_LINE_BYTES - 4);
  const size_t start = std::string("canalusb: info: a").size();
  // Removes the prefix with its "a" and the three dots. What remains is made of two-byte
  // characters, so an odd size would mean half of one was left.
  const std::string body = line.substr(start, line.size() - start - 3);
  EXPECT_EQ(body.size() % 2, 0u) << "a character was split";
  EXPECT_EQ(line.substr(line.size() - 3), "...");
}

TEST_F(LogHandlerTest, ControlCharactersBecomeSpaces) {
  // One space replaces one control byte, so "\r\t" leaves two spaces, and the final 0x7F becomes a
  // space too.
  EXPECT_EQ(lineFor("one\ntwo\r\tthree\x7F"), "canalusb: info: one two  three ");
}

TEST_F(LogHandlerTest, Utf16TextIsShownPrintable) {
  EXPECT_STREQ(canalusb::diag::printable(u"SIM00001").text, "SIM00001");
  EXPECT_STREQ(canalusb::diag::printable(u"A\u00E9\uFFFD\u0001").text, "A\\u00E9\\uFFFD\\u0001");
  EXPECT_STREQ(canalusb::diag::printable(nullptr).text, "(none)");
  const std::u16string longText(1000, u'\u00E9');
  // Copied into a string within the same expression, because the temporary that printable returns
  // ends with it.
  const std::string shown = canalusb::diag::printable(longText.c_str()).text;
  EXPECT_LT(shown.size(), canalusb::diag::PrintableText::CAPACITY);
  EXPECT_EQ(shown.substr(shown.size() - 3), "...");
  EXPECT_EQ((shown.size() - 3) % 6, 0u) << "an escape was cut";
}

TEST_F(LogHandlerTest, WithoutAHandlerLinesGoToStandardError) {
  ASSERT_EQ(canalusbSetLogHandler(nullptr, nullptr, CANALUSB_LOG_ERROR), 0);
  ::testing::internal::CaptureStderr();
  CANALUSB_LOG(Error, "first");
  CANALUSB_LOG(Info, "not at this level");
  CANALUSB_LOG(Error, "second");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "canalusb: error: first\ncanalusb: error: second\n");
  // The fixture's collector was replaced above, so the lines must not reach it as well.
  EXPECT_TRUE(lines.empty());
}

// A handler that calls the driver's logging while it runs.
struct Reentrant {
  Lines lines;
  int setResult = 0;
};

// Tries both ways back into the log from inside a handler. The nested line must be discarded, and
// the nested call must fail; if it took effect, it would remove this handler and switch the log
// off.
void reenter(int level, const char *line, void *context) {
  auto *r = static_cast<Reentrant *>(context);
  r->lines.emplace_back(level, line);
  CANALUSB_LOG(Error, "from inside the handler");
  r->setResult = canalusbSetLogHandler(nullptr, nullptr, CANALUSB_LOG_OFF);
}

TEST_F(LogHandlerTest, AHandlerThatCallsBackNeitherDeadlocksNorRecurses) {
  Reentrant r;
  ASSERT_EQ(canalusbSetLogHandler(reenter, &r, CANALUSB_LOG_DEBUG), 0);
  CANALUSB_LOG(Error, "outside");
  // setResult starts at 0, so -1 shows both that the handler ran and that its attempt to replace
  // itself was refused.
  EXPECT_EQ(r.setResult, -1);
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(r.lines[0].second, "canalusb: error: outside");
  CANALUSB_LOG(Error, "the handler stays");
  EXPECT_EQ(r.lines.size(), 2u);
}

// A handler's context that counts its lines without a lock of its own: the log's lock is all
// that serialises them, which ThreadSanitizer checks. A line after retirement is a stale call.
// On a loaded machine a logging thread may find the queue full for longer than it waits for
// room; its line is then dropped and counted, and the log says how many in a line of its own.
struct CountingSink {
  long lines = 0;
  long dropped = 0;
  bool retired = false;
  long afterRetirement = 0;
  bool intact = true;
};

void countLine(int, const char *line, void *context) {
  auto *sink = static_cast<CountingSink *>(context);
  // The flag is set once a replacement has been installed, so a call that finds it set came too
  // late.
  sink->afterRetirement += sink->retired ? 1 : 0;
  const std::string text(line);
  unsigned long count = 0;
  // With position 0 as its limit, rfind tests for a prefix and does not search the rest of the
  // text.
  if (text.rfind("canalusb: info: thread ", 0) == 0) {
    ++sink->lines;
  } else if (std::sscanf(line, "canalusb: error: %lu lines of the log were dropped", &count) == 1) {
    // A single report can stand for many lines, so its number is added rather than the report
    // being counted as one.
    sink->dropped += static_cast<long>(count);
  } else {
    sink->intact = false;
  }
}

TEST(LogConcurrencyTest, HandlersReplacedWhileThreadsLogGetEveryLineOnceAndNoneLate) {
  constexpr int THREADS = 4;
  constexpr int LINES_PER_THREAD = 3000;
  constexpr int REPLACEMENTS = 300;
  // The log holds the address of a sink, so sinks live behind pointers: growth of the vector moves
  // the pointers and leaves the sinks where they are.
  std::vector<std::unique_ptr<CountingSink>> sinks;
  sinks.push_back(std::make_unique<CountingSink>());
  // Installed before the threads start, so their first lines already have a sink to go to.
  ASSERT_EQ(canalusbSetLogHandler(countLine, sinks.back().get(), CANALUSB_LOG_INFO), 0);

  std::vector<std::thread> loggers;
  for (int t = 0; t < THREADS; ++t) {
    loggers.emplace_back([t] {
      for (int i = 0; i < LINES_PER_THREAD; ++i) {
        CANALUSB_LOG(Info, "thread %d line %d", t, i);
      }
    });
  }
  for (int r = 0; r < REPLACEMENTS; ++r) {
    sinks.push_back(std::make_unique<CountingSink>());
    ASSERT_EQ(canalusbSetLogHandler(countLine, sinks.back().get(), CANALUSB_LOG_INFO), 0);
    // The entry before the last is the sink just replaced. Writing its plain flag without a lock
    // relies on canalusbSetLogHandler returning only when no call to the old handler is still
    // running.
    sinks[sinks.size() - 2]->retired = true;
    std::this_thread::yield();
  }
  for (std::thread &logger : loggers) {
    logger.join();
  }
  // Detaches the last sink after the threads have ended, so the counts below are read while
  // nothing changes them.
  ASSERT_EQ(canalusbSetLogHandler(nullptr, nullptr, CANALUSB_LOG_FROM_ENVIRONMENT), 0);

  long total = 0;
  long dropped = 0;
  for (const auto &sink : sinks) {
    total += sink->lines;
    dropped += sink->dropped;
    EXPECT_EQ(sink->afterRetirement, 0);
    EXPECT_TRUE(sink->intact);
  }
  // Every line once: delivered, or dropped and counted; none twice.
  EXPECT_EQ(total + dropped, long{THREADS} * LINES_PER_THREAD) << dropped << " dropped";
}

} // namespace
