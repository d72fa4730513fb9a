// The control-request command layer against the scriptable fake: the exact setup packets and
// data stages, the result read-back, decoding, and what a failing step leaves behind.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "channel/channel.h"
#include "fake_usb_platform.h"
#include "usb/adapter_commands.h"

namespace {

using canalusb::AdapterCommands;
using canalusb::Channel;
using canalusb::CommandResult;
using canalusb::SetupPacket;
using canalusb::testing::ControlRecord;
using canalusb::testing::FakeUsbPlatform;
using canalusb::testing::READ_BACK_REQUEST;
using canalusb::testing::RequestScript;
using Bytes = std::vector<uint8_t>;

// OUT and IN differ only in bit 7, the direction bit of a USB request type: clear in 0x21 for host
// to device, set in 0xA1 for device to host. The remaining bits mark a class request addressed to
// an interface.
constexpr uint8_t OUT = 0x21;
constexpr uint8_t IN = 0xA1;
// Differs from zero, from the 0x11 bytes the failure test replies with and from ASCII text, so
// writing any of these over a poisoned byte shows.
constexpr uint8_t POISON = 0xA5;

// Every place a command can deliver output, filled with a poison pattern first so that any
// write shows.
struct Outputs {
  // Shared by the six queries that deliver one 32-bit number; the loops over the command table
  // poison a fresh Outputs for each call, so results cannot mix.
  uint32_t value;
  canalStatus status;
  canalStatistics statistics;
  // Twice the 32 bytes the vendor text request asks for, so the destination size is not what
  // limits the text here.
  char text[64];
  uint8_t byte[4]; // one used; the array leaves no padding for memcmp to trip on
};

// The object is filled as raw bytes, so its members must stay plain data; a std::string, for
// example, could not be added.
Outputs poisonedOutputs() {
  Outputs out;
  std::memset(&out, POISON, sizeof out);
  return out;
}

// Compares the whole object, so a write to a member the command should not touch counts as well. A
// write of the poison value itself would go unnoticed.
bool untouched(const Outputs &out) {
  const Outputs fresh = poisonedOutputs();
  return std::memcmp(&out, &fresh, sizeof out) == 0;
}

// One row of the command table: the setup packet expected on the wire, and a callable that hides
// the differing signatures so tests can loop over all commands alike.
struct Command {
  const char *name;
  uint8_t requestType;
  uint8_t request;
  // Expected both as the setup packet's length and as the buffer length passed. Zero means no data
  // stage, and then neither a buffer nor a count pointer may be passed.
  uint16_t length;
  std::function<CommandResult(AdapterCommands &, Outputs &)> call;
};

// Every command of the layer, with the request it must make.
const std::vector<Command> &allCommands() {
  // A command added here is picked up by the tests for the request sent, for failing steps, for a
  // vanished adapter and for the detached state. The filter codes do not run on by type: 11-bit
  // types 0, 1 and 2 use 0x05, 0x06 and 0x09, 29-bit ones 0x07, 0x08 and 0x0A.
  static const std::vector<Command> commands = {
      {"configure", OUT, 0x01, 9,
       [](AdapterCommands &c, Outputs &) { return c.usbConfigure({}, 0); }},
      {"deconfigure", OUT, 0x02, 0,
       [](AdapterCommands &c, Outputs &) { return c.usbDeconfigure(); }},
      {"start", OUT, 0x03, 0, [](AdapterCommands &c, Outputs &) { return c.usbStart(); }},
      {"stop", OUT, 0x04, 0, [](AdapterCommands &c, Outputs &) { return c.usbStop(); }},
      {"filter11 type 0", OUT, 0x05, 8,
       [](AdapterCommands &c, Outputs &) { return c.usbSetFilter11bit(0, 1, 2); }},
      {"filter11 type 1", OUT, 0x06, 8,
       [](AdapterCommands &c, Outputs &) { return c.usbSetFilter11bit(1, 1, 2); }},
      {"filter11 type 2", OUT, 0x09, 8,
       [](AdapterCommands &c, Outputs &) { return c.usbSetFilter11bit(2, 1, 2); }},
      {"filter29 type 0", OUT, 0x07, 8,
       [](AdapterCommands &c, Outputs &) { return c.usbSetFilter29bit(0, 1, 2); }},
      {"filter29 type 1", OUT, 0x08, 8,
       [](AdapterCommands &c, Outputs &) { return c.usbSetFilter29bit(1, 1, 2); }},
      {"filter29 type 2", OUT, 0x0A, 8,
       [](AdapterCommands &c, Outputs &) { return c.usbSetFilter29bit(2, 1, 2); }},
      {"status", IN, 0x0D, 4,
       [](AdapterCommands &c, Outputs &o) { return c.usbGetStatus(&o.status); }},
      {"statistics", IN, 0x0E, 28,
       [](AdapterCommands &c, Outputs &o) { return c.usbGetStatistics(&o.statistics); }},
      {"hardware version", IN, 0x10, 4,
       [](AdapterCommands &c, Outputs &o) { return c.usbGetHardwareVersion(&o.value); }},
      {"firmware version", IN, 0x11, 4,
       [](AdapterCommands &c, Outputs &o) { return c.usbGetFirmwareVersion(&o.value); }},
      {"bootloader version", IN, 0x12, 4,
       [](AdapterCommands &c, Outputs &o) { return c.usbGetBootloaderVersion(&o.value); }},
      {"serial number", IN, 0x13, 4,
       [](AdapterCommands &c, Outputs &o) { return c.usbGetSerialNumber(&o.value); }},
      {"vid pid", IN, 0x16, 4,
       [](AdapterCommands &c, Outputs &o) { return c.usbGetVidPid(&o.value); }},
      {"device id", IN, 0x17, 4,
       [](AdapterCommands &c, Outputs &o) { return c.usbGetDeviceId(&o.value); }},
      {"vendor text", IN, 0x18, 32,
       [](AdapterCommands &c, Outputs &o) { return c.usbGetVendorText(sizeof o.text, o.text); }},
      {"state", IN, 0x22, 1,
       [](AdapterCommands &c, Outputs &o) { return c.usbGetState(&o.byte[0]); }},
  };
  return commands;
}

// Also demands zero value and index fields, which holds for every request in the table and for the
// read-back.
bool setupIs(const SetupPacket &s, uint8_t type, uint8_t request, uint16_t length) {
  return s.requestType == type && s.request == request && s.value == 0 && s.index == 0 &&
         s.length == length;
}

class CommandLayer : public ::testing::Test {
protected:
  // Declared before the command layer that is built on it, so it is constructed first and
  // destroyed last. GoogleTest makes a new fixture for each test, so scripts and records do not
  // carry over.
  FakeUsbPlatform fake;
  AdapterCommands commands{fake};
  // An arbitrary value that did not come from the fake's initialize; the tests only compare it
  // with the handle recorded for each transfer.
  canalusb::InterfaceHandle handle = reinterpret_cast<canalusb::InterfaceHandle>(0x4242);

  void SetUp() override { commands.attach(handle); }

  // The request as sent, followed by exactly one read-back; both on the channel's handle.
  void expectRequestWithReadBack(uint8_t type, uint8_t request, uint16_t length) {
    const std::vector<ControlRecord> sent = fake.controlTransfers();
    // Looks at everything recorded so far, so a caller that has already sent something must clear
    // the records first. A failed ASSERT leaves only this helper, which protects the indexing
    // below; the calling test carries on.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(setupIs(sent[0].setup, type, request, length));
    EXPECT_EQ(sent[0].length, length);
    EXPECT_EQ(sent[0].hadBuffer, length != 0);
    EXPECT_EQ(sent[0].hadCount, length != 0);
    EXPECT_TRUE(setupIs(sent[1].setup, IN, READ_BACK_REQUEST, 1));
    EXPECT_EQ(sent[0].handle, handle);
    EXPECT_EQ(sent[1].handle, handle);
  }
};

// Nothing is scripted, so success here relies on the fake answering with result code 0 by default.
TEST_F(CommandLayer, EveryCommandSendsItsRequestThenTheReadBack) {
  for (const Command &command : allCommands()) {
    SCOPED_TRACE(command.name);
    fake.clearControlTransfers();
    Outputs out = poisonedOutputs();
    EXPECT_TRUE(command.call(commands, out));
    expectRequestWithReadBack(command.requestType, command.request, command.length);
  }
}

TEST_F(CommandLayer, OutDataStagesAreBigEndian) {
  struct Case {
    const char *name;
    uint8_t tseg1, tseg2, sjw;
    uint16_t prescaler;
    uint32_t flags;
    Bytes block;
  };
  // The block is tseg1, tseg2 and sjw in one byte each, then two bytes of prescaler and four of
  // flags. In the last case all nine bytes differ, so a swapped or dropped byte shows: prescaler
  // 0x1234 travels as 12 34.
  const Case cases[] = {
      {"14/5/4/5, flags 0", 14, 5, 4, 5, 0, {0x0E, 0x05, 0x04, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00}},
      {"7/2/2/5, flags 1", 7, 2, 2, 5, 1, {0x07, 0x02, 0x02, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01}},
      {"wide prescaler and flags",
       1,
       2,
       3,
       0x1234,
       0xA1B2C3D4,
       {0x01, 0x02, 0x03, 0x12, 0x34, 0xA1, 0xB2, 0xC3, 0xD4}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fake.clearControlTransfers();
    canalusb::BitTiming timing;
    timing.tseg1 = c.tseg1;
    timing.tseg2 = c.tseg2;
    timing.sjw = c.sjw;
    timing.prescaler = c.prescaler;
    EXPECT_TRUE(commands.usbConfigure(timing, c.flags));
    expectRequestWithReadBack(OUT, 0x01, 9);
    // Using at() makes a missing record throw, which GoogleTest reports as a failure, instead of
    // reading past the end of the vector.
    EXPECT_EQ(fake.controlTransfers(0x01).at(0).outData, c.block);
  }
}

TEST_F(CommandLayer, FilterValuesTravelUnchangedThroughTheTypedFilterCall) {
  Channel channel{fake};
  // This channel has its own command object, attached to the fixture's handle so that the shared
  // helper's handle checks hold. No open call is made; the two flags are set by hand in its place.
  channel.commands.attach(handle);
  channel.isOpen = true;
  channel.deviceAlive = true;
  EXPECT_EQ(channel.setFilter29bit(2, 0x1FFFFFFF, 0x7FF), CANAL_ERROR_SUCCESS);
  expectRequestWithReadBack(OUT, 0x0A, 8);
  EXPECT_EQ(fake.controlTransfers(0x0A).at(0).outData,
            (Bytes{0x1F, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x07, 0xFF}));

  fake.clearControlTransfers();
  // Both values are far wider than 11 bits, which shows that the command layer neither masks nor
  // rejects them.
  EXPECT_TRUE(commands.usbSetFilter11bit(1, 0x12345678, 0x9ABCDEF0));
  EXPECT_EQ(fake.controlTransfers(0x06).at(0).outData,
            (Bytes{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0}));
}

TEST_F(CommandLayer, FilterTypeWithoutARequestCodeFailsWithoutTraffic) {
  // Types 0 to 2 have codes, so -1 and 3 lie just outside the range; the other two values are the
  // largest and smallest int32_t.
  for (const int32_t type : {-1, 3, 0x7FFFFFFF, static_cast<int32_t>(0x80000000)}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(commands.usbSetFilter11bit(type, 1, 2).outcome, CommandResult::Outcome::BadArgument);
    EXPECT_EQ(commands.usbSetFilter29bit(type, 1, 2).outcome, CommandResult::Outcome::BadArgument);
  }
  // Checked once after the loop, so it covers all eight calls.
  EXPECT_TRUE(fake.controlTransfers().empty());
}

TEST_F(CommandLayer, ValueRepliesDecodeMostSignificantByteFirst) {
  struct Case {
    const char *name;
    Bytes reply;
    uint32_t expected;
  };
  // The fake leaves the unsent part of the buffer as it was, so the zeros after a short reply must
  // come from the command layer. A reply of AB CD fills the two high bytes and gives 0xABCD0000,
  // not 0x0000ABCD.
  const Case replies[] = {
      {"full reply", {0x01, 0x02, 0x03, 0x04}, 0x01020304},
      {"all bits", {0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFF},
      {"short reply leaves the rest zero", {0xAB, 0xCD}, 0xABCD0000},
      {"no data at all", {}, 0},
  };
  using Query = CommandResult (AdapterCommands::*)(uint32_t *);
  const std::pair<uint8_t, Query> queries[] = {
      {0x10, &AdapterCommands::usbGetHardwareVersion},
      {0x11, &AdapterCommands::usbGetFirmwareVersion},
      {0x12, &AdapterCommands::usbGetBootloaderVersion},
      {0x13, &AdapterCommands::usbGetSerialNumber},
      {0x16, &AdapterCommands::usbGetVidPid},
      {0x17, &AdapterCommands::usbGetDeviceId},
  };
  for (const auto &[request, query] : queries) {
    for (const Case &c : replies) {
      SCOPED_TRACE(::testing::Message() << "request " << int{request} << ": " << c.name);
      fake.script(request, RequestScript().answer(c.reply));
      // A non-zero start value makes the empty reply meaningful: the query has to store 0, not
      // merely leave the variable alone.
      uint32_t value = 0x5A5A5A5A;
      EXPECT_TRUE((commands.*query)(&value));
      EXPECT_EQ(value, c.expected);
    }
  }
}

TEST_F(CommandLayer, StatusReplyBecomesACompleteRecord) {
  fake.script(0x0D, RequestScript().answer({0x00, 0x00, 0x00, 0x03}));
  canalStatus status;
  // With every byte set beforehand, the whole-record comparison below passes only if the query
  // also clears the fields that the four-byte reply says nothing about.
  std::memset(&status, 0xFF, sizeof status);
  ASSERT_TRUE(commands.usbGetStatus(&status));

  canalStatus expected;
  std::memset(&expected, 0, sizeof expected);
  expected.channel_status = 3;
  EXPECT_EQ(std::memcmp(&status, &expected, sizeof status), 0);
}

TEST_F(CommandLayer, StatisticsCountersLandInFieldOrder) {
  Bytes reply;
  for (uint8_t counter = 1; counter <= 7; ++counter) {
    // The first byte carries the counter's number and the last one 0x10 more, so counter 3 reads
    // 0x03000013. A swapped field or a reversed byte order would both give a different number.
    // Seven counters of four bytes fill the 28-byte request.
    reply.insert(reply.end(), {counter, 0x00, 0x00, static_cast<uint8_t>(0x10 + counter)});
  }
  fake.script(0x0E, RequestScript().answer(reply));
  canalStatistics s{};
  ASSERT_TRUE(commands.usbGetStatistics(&s));
  EXPECT_EQ(s.cntReceiveFrames, 0x01000011u);
  EXPECT_EQ(s.cntTransmitFrames, 0x02000012u);
  EXPECT_EQ(s.cntReceiveData, 0x03000013u);
  EXPECT_EQ(s.cntTransmitData, 0x04000014u);
  EXPECT_EQ(s.cntOverruns, 0x05000015u);
  EXPECT_EQ(s.cntBusWarnings, 0x06000016u);
  EXPECT_EQ(s.cntBusOff, 0x07000017u);
}

TEST_F(CommandLayer, VendorTextEndsAtItsZeroAndNeverOverrunsTheDestination) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"; // 32 characters
  auto replyOf = [](const std::string &s) { return Bytes(s.begin(), s.end()); };
  // Replaces the M, so the text before the zero is the twelve letters A to L.
  Bytes zeroAt12 = replyOf(alphabet);
  zeroAt12[12] = 0;
  struct Case {
    const char *name;
    Bytes reply;
    uint32_t capacity;
    std::string expected;
  };
  // Capacity counts the terminator: 13 just holds twelve letters, 5 leaves room for four and 1 for
  // none. The unterminated 32-byte reply loses its last character even though the destination has
  // room for 64.
  const Case cases[] = {
      {"zero at position 12", zeroAt12, 64, "ABCDEFGHIJKL"},
      {"32 bytes without a zero are cut to 31", replyOf(alphabet), 64, alphabet.substr(0, 31)},
      {"short reply without a zero", replyOf("Hello"), 64, "Hello"},
      {"empty reply", {}, 64, ""},
      {"exact fit", zeroAt12, 13, "ABCDEFGHIJKL"},
      {"destination too small", zeroAt12, 5, "ABCD"},
      {"room for the terminator only", zeroAt12, 1, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fake.script(0x18, RequestScript().answer(c.reply));
    // Larger than the biggest capacity used, so at least 16 poisoned bytes lie beyond the limit in
    // each case.
    char dest[80];
    std::memset(dest, POISON, sizeof dest);
    ASSERT_TRUE(commands.usbGetVendorText(c.capacity, dest));
    EXPECT_EQ(std::string(dest), c.expected);
    // Starts at the capacity, so what the call does with the bytes between the terminator and the
    // capacity is left open.
    for (size_t i = c.capacity; i < sizeof dest; ++i) {
      ASSERT_EQ(static_cast<uint8_t>(dest[i]), POISON) << "byte " << i << " written";
    }
  }
}

TEST_F(CommandLayer, StatePassesAnyByteThrough) {
  for (const uint8_t state : {0x00, 0x01, 0x02, 0x7F, 0xFF}) {
    fake.script(0x22, RequestScript().answer({state}));
    // Not one of the scripted states, so a call that succeeds without storing anything is caught.
    uint8_t got = 0xEE;
    EXPECT_TRUE(commands.usbGetState(&got));
    EXPECT_EQ(got, state);
  }
}

TEST_F(CommandLayer, NullDestinationFailsWithoutTraffic) {
  // A valid pointer, so the call that uses it can be rejected only for its capacity of zero.
  char text[8];
  const std::pair<const char *, std::function<CommandResult()>> calls[] = {
      {"status", [&] { return commands.usbGetStatus(nullptr); }},
      {"statistics", [&] { return commands.usbGetStatistics(nullptr); }},
      {"hardware", [&] { return commands.usbGetHardwareVersion(nullptr); }},
      {"firmware", [&] { return commands.usbGetFirmwareVersion(nullptr); }},
      {"bootloader", [&] { return commands.usbGetBootloaderVersion(nullptr); }},
      {"serial", [&] { return commands.usbGetSerialNumber(nullptr); }},
      {"vid pid", [&] { return commands.usbGetVidPid(nullptr); }},
      {"device id", [&] { return commands.usbGetDeviceId(nullptr); }},
      {"vendor text", [&] { return commands.usbGetVendorText(32, nullptr); }},
      {"vendor text, no room", [&] { return commands.usbGetVendorText(0, text); }},
      {"state", [&] { return commands.usbGetState(nullptr); }},
      {"read-back", [&] { return commands.usbGetLastErrorCode(nullptr); }},
  };
  for (const auto &[name, call] : calls) {
    SCOPED_TRACE(name);
    EXPECT_EQ(call().outcome, CommandResult::Outcome::BadArgument);
  }
  // Arguments have to be checked before the first transfer; a request sent and then rejected would
  // leave a record here.
  EXPECT_TRUE(fake.controlTransfers().empty());
}

// Each way a command can fail, applied to every command: false, and no output written.
TEST_F(CommandLayer, AnyFailingStepGivesFalseAndLeavesTheOutputUntouched) {
  struct Failure {
    const char *name;
    RequestScript script;
    size_t transfers; // how many control transfers the command makes before it gives up
    CommandResult::Outcome outcome;
    uint32_t win32Error;
    uint8_t adapterResult;
  };
  using Outcome = CommandResult::Outcome;
  // A refused request stops after one transfer, because there is no result to read back; the other
  // rows reach the second. A read-back that succeeds but moves no byte still counts as failed,
  // with a Win32 error of 0 since no transfer reported one.
  const Failure failures[] = {
      {"request refused", RequestScript().refuse(canalusb::WIN32_ERROR_GEN_FAILURE), 1,
       Outcome::TransferFailed, canalusb::WIN32_ERROR_GEN_FAILURE, 0},
      {"adapter result 1", RequestScript().result(1), 2, Outcome::Refused, 0, 1},
      {"adapter result 0xFF", RequestScript().result(0xFF), 2, Outcome::Refused, 0, 0xFF},
      {"read-back moves no byte", RequestScript().readBackMoves({}), 2, Outcome::ReadBackFailed, 0,
       0},
      {"read-back refused", RequestScript().refuseReadBack(canalusb::WIN32_ERROR_BAD_COMMAND), 2,
       Outcome::ReadBackFailed, canalusb::WIN32_ERROR_BAD_COMMAND, 0},
  };
  for (const Failure &failure : failures) {
    for (const Command &command : allCommands()) {
      SCOPED_TRACE(::testing::Message() << failure.name << ", " << command.name);
      fake.clearControlTransfers();
      RequestScript script = failure.script;
      // Supplies a full-length reply, so in the rows where only the read-back goes wrong, an IN
      // command already holds data it could deliver. The output must stay poisoned all the same:
      // decoding into it has to wait for a result code of 0.
      script.answer(Bytes(command.length, 0x11));
      fake.script(command.request, script);
      Outputs out = poisonedOutputs();
      const CommandResult result = command.call(commands, out);
      EXPECT_FALSE(result);
      EXPECT_EQ(result.outcome, failure.outcome);
      EXPECT_EQ(result.win32Error, failure.win32Error);
      EXPECT_EQ(result.adapterResult, failure.adapterResult);
      // Names the command's own request even when the read-back was the transfer that failed, not
      // 0x20.
      EXPECT_EQ(result.request, command.request);
      EXPECT_TRUE(untouched(out));
      EXPECT_EQ(fake.controlTransfers().size(), failure.transfers);
    }
  }
}

TEST_F(CommandLayer, ReadBackDeliversWhateverSingleByteArrives) {
  fake.script(0x03, RequestScript().result(0x5A));
  ASSERT_FALSE(commands.usbStart()); // makes 0x03 the request the read-back reports on
  uint8_t code = 0;
  // The start command already did one read-back, and this second one still reports on 0x03, so a
  // read-back does not count as the last request. The call succeeds although the code is non-zero:
  // the code is its data, not its own outcome.
  EXPECT_TRUE(commands.usbGetLastErrorCode(&code));
  EXPECT_EQ(code, 0x5A);
}

TEST_F(CommandLayer, VanishedAdapterFailsEveryCommand) {
  fake.unplug();
  for (const Command &command : allCommands()) {
    SCOPED_TRACE(command.name);
    Outputs out = poisonedOutputs();
    EXPECT_FALSE(command.call(commands, out));
    EXPECT_TRUE(untouched(out));
  }
}

// The fake's read-back reports the result of the request made last on the handle, whichever
// thread made it. One thread's request always succeeds and the other's always fails, so a
// read-back taken between the other thread's request and its own read-back shows as a
// wrong answer on one side.
TEST(CommandSerialisation, ConcurrentCommandsNeverTakeEachOthersReadBack) {
  FakeUsbPlatform fake;
  AdapterCommands commands(fake);
  commands.attach(reinterpret_cast<canalusb::InterfaceHandle>(0x77));
  fake.script(0x10, RequestScript().answer({1, 2, 3, 4}).result(0));
  fake.script(0x11, RequestScript().answer({5, 6, 7, 8}).result(1));
  // The pause after each transfer widens the gap between a request and its read-back, giving the
  // other thread a chance to step in if the pair were not kept together.
  fake.setControlDelayMicros(50);

  constexpr int ROUNDS = 300;
  std::atomic<int> wrongAnswers{0};
  std::thread succeeding([&] {
    for (int i = 0; i < ROUNDS; ++i) {
      uint32_t value = 0;
      if (!commands.usbGetHardwareVersion(&value) || value != 0x01020304) {
        ++wrongAnswers;
      }
    }
  });
  std::thread failing([&] {
    for (int i = 0; i < ROUNDS; ++i) {
      uint32_t value = 0;
      // Success is the wrong answer here, as it would mean this thread had picked up the result
      // code 0 meant for the other request.
      if (commands.usbGetFirmwareVersion(&value)) {
        ++wrongAnswers;
      }
    }
  });
  succeeding.join();
  failing.join();
  EXPECT_EQ(wrongAnswers.load(), 0);
  // Two threads, 300 rounds each and two transfers per command make 1200.
  EXPECT_EQ(fake.controlTransfers().size(), 4u * ROUNDS);
}

} // namespace

namespace {

TEST_F(CommandLayer, DetachedCommandsFailWithoutTraffic) {
  commands.detach();
  for (const Command &command : allCommands()) {
    SCOPED_TRACE(command.name);
    Outputs out = poisonedOutputs();
    const CommandResult result = command.call(commands, out);
    EXPECT_EQ(result.outcome, CommandResult::Outcome::NotAttached);
    EXPECT_TRUE(untouched(out));
  }
  uint8_t code = 0;
  // The read-back is not in the command table, so it is checked separately.
  EXPECT_EQ(commands.usbGetLastErrorCode(&code).outcome, CommandResult::Outcome::NotAttached);
  EXPECT_TRUE(fake.controlTransfers().empty());
}

// A query that passed every check before the interface was released must finish first:
// detach returns only after both of its transfers, and nothing reaches the interface later.
TEST_F(CommandLayer, DetachWaitsForTheCommandInProgress) {
  // Long enough, at 20 ms per transfer, for the main thread to call detach while the query is
  // still between its request and the end of its read-back.
  fake.setControlDelayMicros(20000);
  std::atomic<bool> started{false};
  std::thread querying([&] {
    uint32_t value = 0;
    started = true;
    (void)commands.usbGetHardwareVersion(&value);
  });
  // The flag alone is not enough, since it is set before the query begins; a recorded transfer
  // proves the request has gone out.
  while (!started.load() || fake.controlTransfers().empty()) {
    std::this_thread::yield();
  }
  commands.detach();
  // Must be counted before the join. After it both transfers would be done anyway, and the check
  // would say nothing about whether detach had waited.
  EXPECT_EQ(fake.controlTransfers().size(), 2u) << "request and read-back both done";
  querying.join();
  uint32_t value = 0;
  EXPECT_FALSE(commands.usbGetHardwareVersion(&value));
  EXPECT_EQ(fake.controlTransfers().size(), 2u);
}

// Every caller's record is produced and copied out under the command lock; ThreadSanitizer
// reports it if two callers ever share one.
TEST(CommandSerialisation, ConcurrentStatisticsEachGetAWholeRecord) {
  FakeUsbPlatform fake;
  Channel channel(fake);
  channel.commands.attach(reinterpret_cast<canalusb::InterfaceHandle>(0x78));
  channel.isOpen = true;
  channel.deviceAlive = true;
  Bytes reply;
  for (uint8_t counter = 1; counter <= 7; ++counter) {
    // Each counter's value equals its position, so the first field must read 1 and the last 7;
    // checking both ends catches a record that is only partly filled.
    reply.insert(reply.end(), {0, 0, 0, counter});
  }
  fake.script(0x0E, RequestScript().answer(reply));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        canalStatistics s{};
        if (channel.getStatistics(&s) != CANAL_ERROR_SUCCESS || s.cntReceiveFrames != 1 ||
            s.cntBusOff != 7) {
          // Failures are only counted in the threads and asserted once after all of them have been
          // joined.
          ++wrong;
        }
      }
    });
  }
  for (std::thread &t : threads) {
    t.join();
  }
  EXPECT_EQ(wrong.load(), 0);
}

} // namespace
