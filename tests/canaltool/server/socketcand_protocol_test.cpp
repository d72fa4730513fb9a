// The socketcand protocol's text: commands read from elements, elements split from a byte
// stream, and the elements the server writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/socketcand_command.h"
#include "server/socketcand_element_reader.h"
#include "server/socketcand_format.h"

namespace canaltool {
namespace {

constexpr uint32_t EXT = CANAL_IDFLAG_EXTENDED;
constexpr uint32_t RTR = CANAL_IDFLAG_RTR;

// The last two members have defaults, so a row can stop after its data bytes and then expects an
// interval of 0.
struct AcceptedCase {
  const char *text;
  CommandKind kind;
  uint32_t id;
  uint32_t flags;
  std::vector<uint8_t> data; // sizeData is its length, unless sizeData says otherwise
  // The expected value is in microseconds whatever unit the command uses. "add 1 500000" gives 1 *
  // 1000000 + 500000 = 1500000, and "statistics 250", in milliseconds, gives 250000.
  uint64_t intervalMicros = 0;
  // A remote request needs this because it states a length but carries no bytes: "sendrtr 123 4"
  // expects sizeData 4 with empty data.
  int sizeData = -1;
};

// A zero interval is accepted for filter, subscribe and statistics, while the refused rows further
// down reject it for add.
const AcceptedCase ACCEPTED[] = {
    {"send 123 3 11 22 33", CommandKind::Send, 0x123, 0, {0x11, 0x22, 0x33}},
    {" send\t7FF 0 ", CommandKind::Send, 0x7FF, 0, {}},
    // python-can writes the id and bytes without leading zeros, the bytes in lower case
    {"send 5 8 1 2 3 4 a b c ff", CommandKind::Send, 5, 0, {1, 2, 3, 4, 10, 11, 12, 255}},
    // eight digits mean extended, whatever the value; so does a value above 7FF
    {"send 00000123 1 AA", CommandKind::Send, 0x123, EXT, {0xAA}},
    {"send 1FFFFFFF 2 1 2", CommandKind::Send, 0x1FFFFFFF, EXT, {1, 2}},
    {"send CF00400 1 0", CommandKind::Send, 0xCF00400, EXT, {0}},
    {"send 800 0", CommandKind::Send, 0x800, EXT, {}},
    {"sendrtr 123 4", CommandKind::SendRtr, 0x123, RTR, {}, 0, 4},
    {"sendrtr 12345678 0", CommandKind::SendRtr, 0x12345678, EXT | RTR, {}},
    {"add 1 500000 123 2 DE AD", CommandKind::Add, 0x123, 0, {0xDE, 0xAD}, 1500000},
    {"add 0 1 12345678 0", CommandKind::Add, 0x12345678, EXT, {}, 1},
    {"update 123 1 FF", CommandKind::Update, 0x123, 0, {0xFF}},
    {"delete 123", CommandKind::Delete, 0x123, 0, {}},
    {"filter 0 0 123 2 FF 0F", CommandKind::Filter, 0x123, 0, {0xFF, 0x0F}},
    {"filter 2 0 123 0", CommandKind::Filter, 0x123, 0, {}, 2000000},
    {"subscribe 0 100000 00000042", CommandKind::Subscribe, 0x42, EXT, {}, 100000},
    {"unsubscribe 42", CommandKind::Unsubscribe, 0x42, 0, {}},
    {"statistics 250", CommandKind::Statistics, 0, 0, {}, 250000},
    {"statistics 0", CommandKind::Statistics, 0, 0, {}, 0},
    {"rawmode", CommandKind::RawMode, 0, 0, {}},
    {"bcmmode", CommandKind::BcmMode, 0, 0, {}},
    {"controlmode", CommandKind::ControlMode, 0, 0, {}},
    {"echo", CommandKind::Echo, 0, 0, {}},
};

TEST(SocketcandCommandTest, AcceptedCommandsCarryEveryField) {
  for (const AcceptedCase &c : ACCEPTED) {
    SCOPED_TRACE(c.text);
    const CommandParse parse = parseCommand(c.text);
    // Stops the test at the first refused row and prints the parser's reason, since the fields of
    // a failed parse have nothing to be compared with.
    ASSERT_TRUE(parse.ok) << parse.error;
    const Command &command = parse.command;
    EXPECT_EQ(command.kind, c.kind);
    EXPECT_EQ(command.frame.id, c.id);
    EXPECT_EQ(command.frame.flags, c.flags);
    EXPECT_EQ(command.intervalMicros, c.intervalMicros);
    EXPECT_EQ(command.frame.sizeData, c.sizeData >= 0 ? c.sizeData : int(c.data.size()));
    // Compares as many bytes as the row lists. A row without bytes compares two empty vectors and
    // relies on the sizeData check above.
    EXPECT_EQ(std::vector<uint8_t>(command.frame.data, command.frame.data + c.data.size()), c.data);
  }
}

// The name mixes letters, digits, a hyphen, a dot and an underscore, which a bus name may contain;
// "c@n" in the refused rows shows a character it may not.
TEST(SocketcandCommandTest, OpenTakesOneBusName) {
  const CommandParse parse = parseCommand("open can-0.x_1");
  ASSERT_TRUE(parse.ok);
  EXPECT_EQ(parse.command.kind, CommandKind::Open);
  EXPECT_EQ(parse.command.busName, "can-0.x_1");
  // The longest valid name has 32 characters; the next line shows that one more is refused.
  EXPECT_TRUE(isValidBusName(std::string(32, 'a')));
  EXPECT_FALSE(isValidBusName(std::string(33, 'a')));
}

// The reason is matched as a substring, so an error message can be reworded around it without
// breaking the row.
struct RefusedCase {
  const char *text;
  const char *reason; // part of the error
};

// Command words are case-sensitive, so "SEND" is unknown. Number fields are bounded one by one:
// "add 1 1000000" fails because the microseconds part must stay below a full second, although the
// same interval could be written as "add 2 0".
const RefusedCase REFUSED[] = {
    {"", "empty"},
    {"   ", "empty"},
    {"hello", "unknown command"},
    {"SEND 123 0", "unknown command"},
    {"open", "missing bus name"},
    {"open a b", "unexpected words"},
    {"open c@n", "bus name"},
    {"rawmode now", "unexpected words"},
    {"send", "missing identifier"},
    {"send 123", "missing length"},
    {"send 123 2 11", "2 data bytes, 1 follow"},
    {"send 123 1 11 22", "1 data bytes, 2 follow"},
    {"send 123 9 1 2 3 4 5 6 7 8 9", "length must be 0 to 8"},
    {"send 123 10", "length must be 0 to 8"},
    {"send 20000000 0", "at most 1FFFFFFF"},
    {"send 123456789 0", "at most 1FFFFFFF"},
    {"send 12G 0", "hexadecimal"},
    {"send -1 0", "hexadecimal"},
    {"send 123 1 100", "one or two hexadecimal digits"},
    {"send 123 1 x", "one or two hexadecimal digits"},
    {"sendrtr 123 4 11", "unexpected words"},
    {"add 0 0 123 0", "interval above 0"},
    {"add 1 1000000 123 0", "microseconds"},
    {"add 1 x 123 0", "microseconds"},
    {"add 999999999999 0 123 0", "ten years"},
    {"add 1 0 123", "missing length"},
    {"update 123", "missing length"},
    {"delete", "missing identifier"},
    {"delete 123 4", "unexpected words"},
    {"subscribe 0 0", "missing identifier"},
    {"filter 0 0 123 1", "1 data bytes, 0 follow"},
    {"statistics", "missing period"},
    {"statistics -5", "milliseconds"},
    {"statistics 1000000000", "milliseconds"},
};

TEST(SocketcandCommandTest, MalformedCommandsAreRefusedWithTheReason) {
  for (const RefusedCase &c : REFUSED) {
    SCOPED_TRACE(c.text);
    const CommandParse parse = parseCommand(c.text);
    EXPECT_FALSE(parse.ok);
    // A refusal for the wrong reason fails here too, and the actual error is printed.
    EXPECT_NE(parse.error.find(c.reason), std::string::npos) << parse.error;
  }
}

using Kind = ClientElement::Kind;

// One reader takes the chunks in turn, so an element begun in one chunk can be finished by a later
// one. feed adds to out without clearing it, which leaves the elements of the chunks in stream
// order.
std::vector<ClientElement> feedAll(ElementReader &reader, const std::vector<std::string> &chunks) {
  std::vector<ClientElement> out;
  for (const std::string &chunk : chunks) {
    reader.feed(chunk, out);
  }
  return out;
}

// A refused element is expected with empty text: its kind is reported but its content is not
// handed on.
struct ReaderCase {
  const char *name;
  std::vector<std::string> chunks;
  std::vector<std::pair<Kind, std::string>> expected;
};

// Text joined piece by piece: GCC 12 warns falsely (restrict) on "<" + a long string.
std::string joined(std::initializer_list<std::string_view> pieces) {
  std::string text;
  for (std::string_view piece : pieces) {
    text += piece;
  }
  return text;
}

TEST(SocketcandElementReaderTest, SplitsElementsAndRefusesTheRest) {
  // One byte over the limit, the smallest body that must be refused. The "exactly the longest" row
  // uses MAX_ELEMENT_BYTES itself and must come through whole.
  const std::string longBody(ElementReader::MAX_ELEMENT_BYTES + 1, 'x');
  // Recovery after an error is the point of many rows: a newline or a new < ends a half-written
  // command, and the element after it is still read. In the first "too long" row the body is sent
  // twice, yet a single TooLong is expected because the second half arrives while the reader is
  // already skipping.
  const ReaderCase cases[] = {
      {"back to back", {"< a >< b 1 >"}, {{Kind::Complete, " a "}, {Kind::Complete, " b 1 "}}},
      {"split anywhere",
       {"<", " op", "en c", "an0 >", "\n  <echo>"},
       {{Kind::Complete, " open can0 "}, {Kind::Complete, "echo"}}},
      {"blank between", {" \r\n\t< a >\n\n"}, {{Kind::Complete, " a "}}},
      {"stray text once per line",
       {"garbage here\nmore\n< a >"},
       {{Kind::Stray, ""}, {Kind::Stray, ""}, {Kind::Complete, " a "}}},
      {"stray text up to a <", {"xx< a >"}, {{Kind::Stray, ""}, {Kind::Complete, " a "}}},
      {"a stray > is stray text", {"> < a >"}, {{Kind::Stray, ""}, {Kind::Complete, " a "}}},
      {"half a command, then a newline",
       {"< send 123\n< a >"},
       {{Kind::Unfinished, ""}, {Kind::Complete, " a "}}},
      {"half a command, then another",
       {"< send 123 < a >"},
       {{Kind::Unfinished, ""}, {Kind::Complete, " a "}}},
      {"too long: refused once, skipped to its >",
       {joined({"<", longBody}), joined({longBody, "> < a >"})},
       {{Kind::TooLong, ""}, {Kind::Complete, " a "}}},
      {"too long: skipped to the end of the line",
       {joined({"<", longBody, "\n< a >"})},
       {{Kind::TooLong, ""}, {Kind::Complete, " a "}}},
      {"exactly the longest",
       {joined({"<", std::string(ElementReader::MAX_ELEMENT_BYTES, 'y'), ">"})},
       {{Kind::Complete, std::string(ElementReader::MAX_ELEMENT_BYTES, 'y')}}},
      {"an unfinished element at the end waits", {"< a"}, {}},
  };
  for (const ReaderCase &c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs a fresh reader, because a row may leave an element open, as "< a" does, and
    // that would run into the next row.
    ElementReader reader;
    const std::vector<ClientElement> got = feedAll(reader, c.chunks);
    // Has to be an ASSERT: the loop below runs to got.size() and indexes expected with it, so
    // unequal sizes would read past the end.
    ASSERT_EQ(got.size(), c.expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].kind, c.expected[i].first) << i;
      EXPECT_EQ(got[i].text, c.expected[i].second) << i;
    }
  }
}

TEST(SocketcandElementReaderTest, AMegabyteLineIsRefusedWithoutBeingKept) {
  ElementReader reader;
  std::vector<ClientElement> out;
  const std::string chunk(64 * 1024, 'z');
  reader.feed("<", out);
  // 16 chunks of 64 KiB make 1 MiB after the opening <. The whole line may yield one TooLong only,
  // and the newline fed afterwards ends the skipping, so the echo that follows is read normally.
  for (int i = 0; i < 16; ++i) {
    reader.feed(chunk, out);
  }
  reader.feed("\n< echo >", out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].kind, Kind::TooLong);
  EXPECT_EQ(out[1].text, " echo ");
}

// A size of 0xFF means "use the number of data bytes". Another value sets sizeData independently
// of the data, which is how the cases build a length of 12 with eight bytes or with none.
canalMsg frame(uint32_t id, uint32_t flags, std::vector<uint8_t> data, uint8_t size = 0xFF) {
  canalMsg m{};
  m.id = id;
  m.flags = flags;
  m.sizeData = size != 0xFF ? size : static_cast<uint8_t>(data.size());
  // Stops at eight, the room in the message, even if more bytes are passed; sizeData is not
  // clipped along with them.
  for (size_t i = 0; i < data.size() && i < 8; ++i) {
    m.data[i] = data[i];
  }
  return m;
}

// Times are microseconds written as seconds with six decimals, so 12 becomes 0.000012. Standard
// identifiers are padded to three digits and extended ones to eight. An empty frame keeps the
// blank on both sides of its missing data, hence two blanks before the >.
TEST(SocketcandFormatTest, FramesAsSocketcandWritesThem) {
  const struct {
    canalMsg message;
    int64_t micros;
    const char *text;
  } cases[] = {
      {frame(0x123, 0, {0xDE, 0xAD, 0x01}), 1700000000123456,
       "< frame 123 1700000000.123456 DEAD01 >\n"},
      {frame(0x5, 0, {}), 1000000, "< frame 005 1.000000  >\n"},
      {frame(0x1ABCDE, EXT, {0, 0xFF}), 12, "< frame 001ABCDE 0.000012 00FF >\n"},
      // the adapter's bits above the identifier are not part of it
      {frame(0xFFFFFFFF, EXT, {}), 0, "< frame 1FFFFFFF 0.000000  >\n"},
      // a remote frame carries its length and no data bytes; a length beyond 8 shows the
      // eight there are
      {frame(0x7FF, RTR, {1, 2}, 2), 0, "< frame 7FF 0.000000  R2 >\n"},
      {frame(0x1ABCDE, EXT | RTR, {}, 12), 0, "< frame 001ABCDE 0.000000  R8 >\n"},
      {frame(0x1, 0, {1, 2, 3, 4, 5, 6, 7, 8}, 12), 0, "< frame 001 0.000000 0102030405060708 >\n"},
  };
  for (const auto &c : cases) {
    // Starts empty for each case because appendFrameElement adds to the string it is given.
    std::string out;
    appendFrameElement(out, c.message, c.micros);
    EXPECT_EQ(out, c.text);
  }
}

TEST(SocketcandFormatTest, ErrorTextCannotEndItsElement) {
  std::string out;
  appendErrorElement(out, "a <b> c\nd");
  // The characters that would end or open an element, <, > and the newline, each become an
  // underscore, so a client that splits the stream on them still sees one element.
  EXPECT_EQ(out, "< error a _b_ c_d >\n");
  out.clear();
  appendStatElement(out, 1, 2, 3, 4, {2.96, 5, 6, 7});
  // The fractional figure is rounded to one decimal: 2.96 is written as 3.0, with its zero kept.
  EXPECT_EQ(out, "< stat 1 2 3 4 3.0 5 6 7 >\n");
}

} // namespace
} // namespace canaltool
