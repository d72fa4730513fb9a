// The adapter model: state machine and result bytes, reply layouts, bulk frames, counters.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "backends/sim/adapter_model.h"
#include "model_helpers.h"

namespace canalusb::sim {
namespace {

using testing::configureBlock;
using testing::frameId;
using testing::frameTimestamp;
using testing::makeFrame;
using testing::queryRequest;
using testing::readBack;
using testing::sendRequest;
using testing::startModel;

// Gives each test a fresh, unconfigured model with serial text A1B2C3D4 and device id 7. The reply
// tests expect these values, so a change here changes their bytes too.
class AdapterModelTest : public ::testing::Test {
protected:
  AdapterModel model{makeAdapterConfig("A1B2C3D4", 7)};
};

// ---- state machine ----

struct Step {
  // The state byte is 0 for unconfigured, 1 for configured and 2 for started. A result of 0 means
  // done; 1 refuses a request that the present state does not allow.
  uint8_t request;
  uint8_t expectedResult;
  uint8_t stateAfter;
};

struct StateCase {
  const char *name;
  std::vector<Step> steps;
};

constexpr uint8_t CONF = REQUEST_CONFIGURE;
constexpr uint8_t DECONF = REQUEST_DECONFIGURE;
constexpr uint8_t START = REQUEST_START;
constexpr uint8_t STOP = REQUEST_STOP;

// Each case runs from power-up, every step starting in the state the last one left. Stop is
// accepted in every state and leaves 0 and 1 alone, so the sequence stop, deconfigure, configure,
// start works whatever state the adapter is found in.
const StateCase STATE_CASES[] = {
    {"start while unconfigured is refused", {{START, RESULT_WRONG_STATE, 0}}},
    {"full life cycle", {{CONF, 0, 1}, {START, 0, 2}, {STOP, 0, 1}, {DECONF, 0, 0}}},
    {"configure refused while started", {{CONF, 0, 1}, {START, 0, 2}, {CONF, 1, 2}}},
    {"deconfigure refused while started", {{CONF, 0, 1}, {START, 0, 2}, {DECONF, 1, 2}}},
    {"stop accepted in every state",
     {{STOP, 0, 0}, {CONF, 0, 1}, {STOP, 0, 1}, {START, 0, 2}, {STOP, 0, 1}}},
    {"deconfigure accepted while unconfigured", {{DECONF, 0, 0}}},
    {"reconfigure while configured", {{CONF, 0, 1}, {CONF, 0, 1}}},
    {"start while started is a no-op", {{CONF, 0, 1}, {START, 0, 2}, {START, 0, 2}}},
    {"start after deconfigure is refused", {{CONF, 0, 1}, {DECONF, 0, 0}, {START, 1, 0}}},
    {"open sequence recovers a started adapter",
     {{CONF, 0, 1}, {START, 0, 2}, {STOP, 0, 1}, {DECONF, 0, 0}, {CONF, 0, 1}, {START, 0, 2}}},
    {"filters accepted in every state",
     {{REQUEST_FILTER11_TYPE0, 0, 0},
      {CONF, 0, 1},
      {REQUEST_FILTER29_TYPE1, 0, 1},
      {START, 0, 2},
      {REQUEST_FILTER29_TYPE2, 0, 2}}},
};

TEST_F(AdapterModelTest, RequestSequencesGiveTheirResultsAndStates) {
  for (const StateCase &c : STATE_CASES) {
    SCOPED_TRACE(c.name);
    // The cases share one model and several end configured or started; without a new power-up the
    // next would begin there and not in state 0.
    model.powerUp();
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step &step = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      std::vector<uint8_t> data;
      // The data stage must have the length the request expects, or the result is a length error
      // instead of the one under test: 9 bytes for configure, 8 for a filter, none for the rest.
      // The range check relies on the filter codes being consecutive.
      if (step.request == CONF) {
        data = configureBlock();
      } else if (step.request >= REQUEST_FILTER11_TYPE0 && step.request <= REQUEST_FILTER29_TYPE2) {
        data.assign(8, 0);
      }
      EXPECT_EQ(sendRequest(model, step.request, data), step.expectedResult);
      EXPECT_EQ(model.state(), step.stateAfter);
      EXPECT_EQ(queryRequest(model, REQUEST_GET_STATE, 1), std::vector<uint8_t>{step.stateAfter});
    }
  }
}

// The stored result is that of the latest request other than the read-back. The device id query
// replaces the refusal with OK, so a command's result has to be read before a query is sent.
TEST_F(AdapterModelTest, ReadBackReportsTheRequestJustMadeAndRepeats) {
  EXPECT_EQ(sendRequest(model, START), RESULT_WRONG_STATE);
  EXPECT_EQ(readBack(model), RESULT_WRONG_STATE) << "the read-back does not reset the result";
  (void)queryRequest(model, REQUEST_GET_DEVICE_ID, 4);
  EXPECT_EQ(readBack(model), RESULT_OK) << "a query sets its own result";
}

// A wrong length is no stall: the transfer completes and the read-back tells of the refusal.
// Configure wants 9 bytes and gets 8, the filter wants 8 and gets 9, start wants none and gets 1.
TEST_F(AdapterModelTest, DataStageOfTheWrongLengthIsRefusedWithoutEffect) {
  EXPECT_EQ(sendRequest(model, CONF, std::vector<uint8_t>(8, 1)), RESULT_BAD_LENGTH);
  EXPECT_EQ(model.state(), STATE_UNCONFIGURED);
  EXPECT_EQ(sendRequest(model, REQUEST_FILTER11_TYPE0, std::vector<uint8_t>(9, 1)),
            RESULT_BAD_LENGTH);
  EXPECT_FALSE(model.filter(REQUEST_FILTER11_TYPE0).set);
  EXPECT_EQ(sendRequest(model, START, {1}), RESULT_BAD_LENGTH);
  // wLength 9 with a buffer of only 8 bytes moves 8: still refused.
  std::vector<uint8_t> block = configureBlock();
  // Calls the model directly because the announced length (9) and the buffer length (8) have to
  // differ. The bytes moved decide, so an otherwise valid block is refused.
  const ControlOutcome outcome =
      model.handleControl(ControlSetup{REQUEST_TYPE_OUT, CONF, 0, 0, 9}, block.data(), 8);
  EXPECT_FALSE(outcome.stalled);
  EXPECT_EQ(readBack(model), RESULT_BAD_LENGTH);
  EXPECT_EQ(model.state(), STATE_UNCONFIGURED);
}

// Unlike a wrong length, these requests end in a stall, and the read-back that follows must still
// work and give the unknown-request result. The device id query with length 4 is valid as IN on
// interface 0, so its rows fail for the one field they change.
TEST_F(AdapterModelTest, MalformedRequestsStall) {
  const struct {
    const char *name;
    ControlSetup setup;
  } cases[] = {
      {"unknown code", {REQUEST_TYPE_IN, 0x30, 0, 0, 4}},
      {"unknown OUT code", {REQUEST_TYPE_OUT, 0x0B, 0, 0, 0}},
      {"query sent as OUT", {REQUEST_TYPE_OUT, REQUEST_GET_DEVICE_ID, 0, 0, 4}},
      {"command sent as IN", {REQUEST_TYPE_IN, REQUEST_START, 0, 0, 0}},
      {"vendor request type", {0xC1, REQUEST_GET_DEVICE_ID, 0, 0, 4}},
      {"interface 1", {REQUEST_TYPE_IN, REQUEST_GET_DEVICE_ID, 0, 1, 4}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t buffer[4] = {};
    EXPECT_TRUE(model.handleControl(c.setup, buffer, 4).stalled);
    EXPECT_EQ(readBack(model), RESULT_UNKNOWN_REQUEST);
    EXPECT_EQ(model.state(), STATE_UNCONFIGURED);
  }
}

// A forced non-zero result takes the place of the request's effect: configure leaves the state
// alone, and the query still returns four bytes, but zeros instead of device id 7. Forcing 0
// brings the normal handling back.
TEST_F(AdapterModelTest, ForcedResultRefusesTheRequestUntilRestored) {
  model.forceResult(CONF, 0x42);
  EXPECT_EQ(sendRequest(model, CONF, configureBlock()), 0x42);
  EXPECT_EQ(model.state(), STATE_UNCONFIGURED);

  model.forceResult(REQUEST_GET_DEVICE_ID, 9);
  EXPECT_EQ(queryRequest(model, REQUEST_GET_DEVICE_ID, 4), (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(readBack(model), 9);

  model.forceResult(REQUEST_GET_LAST_RESULT, 7); // has no effect on the read-back itself
  EXPECT_EQ(readBack(model), 9);

  model.forceResult(CONF, 0);
  model.forceResult(REQUEST_GET_DEVICE_ID, 0);
  EXPECT_EQ(sendRequest(model, CONF, configureBlock()), RESULT_OK);
  EXPECT_EQ(queryRequest(model, REQUEST_GET_DEVICE_ID, 4), (std::vector<uint8_t>{0, 0, 0, 7}));
}

// ---- reply layouts ----

TEST_F(AdapterModelTest, RepliesAreBigEndianWithTheConfiguredValues) {
  // Bytes come most significant first, so device id 7 is 0, 0, 0, 7. A reply cut to two bytes
  // keeps the leading ones, which are both 0, and its result is still OK.
  const struct {
    uint8_t request;
    uint16_t length;
    std::vector<uint8_t> expected;
  } cases[] = {
      {REQUEST_GET_HARDWARE_VERSION, 4, {1, 0, 0, 0}},
      {REQUEST_GET_FIRMWARE_VERSION, 4, {1, 2, 0, 0}},
      {REQUEST_GET_BOOTLOADER_VERSION, 4, {1, 0, 0, 0}},
      {REQUEST_GET_SERIAL_NUMBER, 4, {0xA1, 0xB2, 0xC3, 0xD4}},
      {REQUEST_GET_VID_PID, 4, {0x12, 0x09, 0x00, 0x01}},
      {REQUEST_GET_DEVICE_ID, 4, {0, 0, 0, 7}},
      {REQUEST_GET_STATUS, 4, {0, 0, 0, 0}},
      {REQUEST_GET_STATE, 1, {0}},
      {REQUEST_GET_DEVICE_ID, 2, {0, 0}}, // a short wLength cuts the reply
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(static_cast<int>(c.request));
    EXPECT_EQ(queryRequest(model, c.request, c.length), c.expected);
    EXPECT_EQ(readBack(model), RESULT_OK);
  }
}

// The text has 26 characters, so with its zero the reply is 27 bytes although 32 were asked for:
// it is not padded. The 40-character text fills all 32, the last byte being the zero.
TEST_F(AdapterModelTest, VendorTextIsZeroTerminatedAndCutTo31Characters) {
  const std::string text = "canalusb simulated adapter";
  std::vector<uint8_t> expected(text.begin(), text.end());
  expected.push_back(0);
  EXPECT_EQ(queryRequest(model, REQUEST_GET_VENDOR_TEXT, 32), expected);

  AdapterConfig config = makeAdapterConfig("X", 1);
  config.vendorText = std::string(40, 'v');
  AdapterModel longText{config};
  const std::vector<uint8_t> reply = queryRequest(longText, REQUEST_GET_VENDOR_TEXT, 32);
  ASSERT_EQ(reply.size(), 32u);
  EXPECT_EQ(reply[30], 'v');
  EXPECT_EQ(reply[31], 0);
}

// The block holds one byte each for tseg1, tseg2 and sjw, two for the prescaler and four for the
// flags, 9 in all. A filter is two 32-bit values, first and then second.
TEST_F(AdapterModelTest, ConfigureAndFiltersAreDecodedBigEndian) {
  EXPECT_EQ(sendRequest(model, CONF, {0x07, 0x02, 0x02, 0x01, 0x02, 0x80, 0x00, 0x00, 0x01}),
            RESULT_OK);
  EXPECT_EQ(model.bitTiming().tseg1, 7);
  EXPECT_EQ(model.bitTiming().tseg2, 2);
  EXPECT_EQ(model.bitTiming().sjw, 2);
  EXPECT_EQ(model.bitTiming().prescaler, 0x0102);
  EXPECT_EQ(model.openFlags(), 0x80000001u);

  EXPECT_EQ(sendRequest(model, REQUEST_FILTER29_TYPE2, {0x1F, 0xFF, 0xFF, 0xFF, 0, 0, 0x07, 0xFF}),
            RESULT_OK);
  const TypedFilter filter = model.filter(REQUEST_FILTER29_TYPE2);
  EXPECT_TRUE(filter.set);
  EXPECT_EQ(filter.first, 0x1FFFFFFFu);
  EXPECT_EQ(filter.second, 0x7FFu);
  // A filter request must set the filter of its own code and no other. The loop ends before the
  // code just set.
  for (uint8_t code = REQUEST_FILTER11_TYPE0; code < REQUEST_FILTER29_TYPE2; ++code) {
    EXPECT_FALSE(model.filter(code).set) << static_cast<int>(code);
  }
}

// The reply is seven 32-bit fields, 28 bytes. Transmit data is 2 + 8 = 10, as a length byte of 12
// counts for no more than the eight bytes a frame holds. The values 1, 2, 5 and 10 all differ, so
// swapped fields would show.
TEST_F(AdapterModelTest, StatisticsReplyCountsWhatMovedInFieldOrder) {
  startModel(model);
  std::vector<uint8_t> packet(36);
  const BusFrame a = makeFrame(1, 2);
  const BusFrame b = makeFrame(2, 12); // counts 8 data bytes
  std::memcpy(packet.data(), a.bytes, 18);
  std::memcpy(packet.data() + 18, b.bytes, 18);
  BusFrame out[3];
  ASSERT_EQ(model.takeOutPacket(packet.data(), 36, out), 2u);
  EXPECT_TRUE(model.deliverFrame(makeFrame(3, 5)));

  const std::vector<uint8_t> expected = {0, 0, 0, 1,  // receive frames
                                         0, 0, 0, 2,  // transmit frames
                                         0, 0, 0, 5,  // receive data
                                         0, 0, 0, 10, // transmit data
                                         0, 0, 0, 0,  0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(queryRequest(model, REQUEST_GET_STATISTICS, 28), expected);
  EXPECT_EQ(queryRequest(model, REQUEST_GET_STATUS, 4), (std::vector<uint8_t>{0, 0, 0, 2}));
}

// ---- bulk ----

TEST_F(AdapterModelTest, OutPacketsGoToTheBusOnlyWhileStarted) {
  std::vector<uint8_t> packet(54);
  for (uint32_t k = 0; k < 3; ++k) {
    BusFrame frame = makeFrame(0x92345678u + k, 8, 0xFF);
    frame.bytes[17] = 0x39; // a timestamp the host put there
    std::memcpy(packet.data() + 18 * k, frame.bytes, 18);
  }
  BusFrame out[3];
  // Packets taken before the start are dropped, not kept for later: the count stays 0, and the
  // same packet has to be handed over again once the model is started.
  EXPECT_EQ(model.takeOutPacket(packet.data(), 54, out), 0u) << "unconfigured";
  (void)sendRequest(model, CONF, configureBlock());
  EXPECT_EQ(model.takeOutPacket(packet.data(), 54, out), 0u) << "configured, not started";
  EXPECT_EQ(model.statistics().transmitFrames, 0u);

  (void)sendRequest(model, START);
  ASSERT_EQ(model.takeOutPacket(packet.data(), 54, out), 3u);
  for (uint32_t k = 0; k < 3; ++k) {
    EXPECT_EQ(out[k].bytes[0], 3) << "only the two flag bits travel";
    EXPECT_EQ(frameId(out[k].bytes), 0x92345678u + k) << "the identifier is kept unmasked";
    EXPECT_EQ(frameTimestamp(out[k].bytes), 0u);
    EXPECT_EQ(std::memcmp(out[k].bytes + 5, packet.data() + 18 * k + 5, 9), 0);
  }
  EXPECT_EQ(model.statistics().transmitFrames, 3u);
  EXPECT_EQ(model.statistics().transmitData, 24u);

  // A packet of a wrong length yields nothing, not even the whole frames at its front: 19 bytes
  // hold one frame and still give 0. 72 is a multiple of 18, but four frames are one more than a
  // packet carries. For length 0 the vector gets one byte so that data() has something to point
  // at.
  for (const uint32_t length : {0u, 17u, 19u, 64u, 72u}) {
    std::vector<uint8_t> odd(length == 0 ? 1 : length);
    EXPECT_EQ(model.takeOutPacket(odd.data(), length, out), 0u) << length;
  }
  EXPECT_EQ(model.statistics().transmitFrames, 3u);
}

// Key 0 stands for an adapter that is not on the bus. The key 100 agrees with (1 + 14 + 5) * 5
// from the values in the block.
TEST_F(AdapterModelTest, BusBitKeyFollowsStateAndTiming) {
  EXPECT_EQ(model.busBitKey(), 0u);
  (void)sendRequest(model, CONF, configureBlock(14, 5, 5));
  EXPECT_EQ(model.busBitKey(), 0u) << "configured is not on the bus";
  (void)sendRequest(model, START);
  EXPECT_EQ(model.busBitKey(), 100u);
  (void)sendRequest(model, STOP);
  EXPECT_EQ(model.busBitKey(), 0u);
}

// The model is never started here and still queues frames: the FIFO does not depend on the state.
// Five frames of 18 bytes leave as 54 and 36 bytes, and the third call finds nothing.
TEST_F(AdapterModelTest, InPacketsCarryUpToThreeFramesInOrderWithReceiverTimestamps) {
  for (uint32_t id = 1; id <= 5; ++id) {
    ASSERT_TRUE(model.deliverFrame(makeFrame(id)));
  }
  uint8_t buffer[64];
  uint32_t length = 0;
  ASSERT_TRUE(model.nextInPacket(buffer, &length));
  ASSERT_EQ(length, 54u);
  EXPECT_EQ(frameId(buffer), 1u);
  EXPECT_EQ(frameId(buffer + 36), 3u);
  // The stamps come from a running clock, so they are checked against limits: not later than now,
  // and not earlier than the frame before, though equal stamps are allowed.
  const uint32_t firstStamp = frameTimestamp(buffer);
  EXPECT_LE(firstStamp, model.microsSincePowerUp());
  ASSERT_TRUE(model.nextInPacket(buffer, &length));
  ASSERT_EQ(length, 36u);
  EXPECT_EQ(frameId(buffer), 4u);
  EXPECT_GE(frameTimestamp(buffer), firstStamp);
  EXPECT_FALSE(model.nextInPacket(buffer, &length));
  EXPECT_EQ(model.statistics().receiveFrames, 5u);
  EXPECT_EQ(model.statistics().receiveData, 40u);
}

// An injected packet is never joined with its neighbours. It ends the packet being gathered, so
// frames 1 and 2 leave as 36 bytes although there is room for a third, and received frames count
// 3, those of the bus alone.
TEST_F(AdapterModelTest, InjectedPacketsLeaveAloneInArrivalOrderAndCountNowhere) {
  const uint8_t raw[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  ASSERT_TRUE(model.deliverFrame(makeFrame(1)));
  ASSERT_TRUE(model.deliverFrame(makeFrame(2)));
  ASSERT_EQ(model.injectPacket(raw, sizeof raw), InjectResult::Queued);
  // With length 0 a null pointer is accepted. A reader has to tell an empty FIFO by the return
  // value, since a length of 0 can also be a real packet.
  ASSERT_EQ(model.injectPacket(nullptr, 0), InjectResult::Queued);
  ASSERT_TRUE(model.deliverFrame(makeFrame(3)));

  uint8_t buffer[64];
  uint32_t length = 0;
  ASSERT_TRUE(model.nextInPacket(buffer, &length));
  EXPECT_EQ(length, 36u) << "frames before the injected packet";
  ASSERT_TRUE(model.nextInPacket(buffer, &length));
  ASSERT_EQ(length, 10u);
  EXPECT_EQ(std::memcmp(buffer, raw, 10), 0);
  ASSERT_TRUE(model.nextInPacket(buffer, &length));
  EXPECT_EQ(length, 0u) << "an empty injected packet is still a packet";
  ASSERT_TRUE(model.nextInPacket(buffer, &length));
  EXPECT_EQ(length, 18u);
  EXPECT_EQ(frameId(buffer), 3u);
  EXPECT_EQ(model.statistics().receiveFrames, 3u);

  const std::vector<uint8_t> tooLong(65);
  EXPECT_EQ(model.injectPacket(tooLong.data(), 65), InjectResult::TooLong);
}

// A full FIFO drops the newcomer and keeps what it has. Overruns count lost bus frames: two give
// 2, and the refused injection adds nothing.
TEST_F(AdapterModelTest, FullFifoDropsBusFramesCountsOverrunsAndRefusesInjection) {
  for (uint32_t k = 0; k < IN_FIFO_FRAMES; ++k) {
    ASSERT_TRUE(model.deliverFrame(makeFrame(k)));
  }
  EXPECT_FALSE(model.deliverFrame(makeFrame(0xFFFF)));
  EXPECT_FALSE(model.deliverFrame(makeFrame(0xFFFF)));
  const uint8_t raw[54] = {};
  EXPECT_EQ(model.injectPacket(raw, 1), InjectResult::FifoFull);
  EXPECT_EQ(model.statistics().overruns, 2u);
  EXPECT_EQ(model.statistics().receiveFrames, IN_FIFO_FRAMES);
  EXPECT_EQ(model.statusWord() & STATUS_FIFO_OVERRUN, STATUS_FIFO_OVERRUN);

  uint8_t buffer[64];
  uint32_t length = 0;
  ASSERT_TRUE(model.nextInPacket(buffer, &length));
  EXPECT_EQ(frameId(buffer), 0u) << "the oldest frames were kept";
  // Space is counted in frame slots. The packet just read freed three and these 54 bytes take all
  // three, so not even one byte fits afterwards.
  EXPECT_EQ(model.injectPacket(raw, 54), InjectResult::Queued) << "three slots free again";
  EXPECT_EQ(model.injectPacket(raw, 1), InjectResult::FifoFull);
}

// While unplugged, control requests stall, frames and packets are refused in both directions, and
// the frame already queued is no longer offered.
TEST_F(AdapterModelTest, UnpluggedAdapterAnswersNothingUntilPowerUp) {
  startModel(model);
  ASSERT_TRUE(model.deliverFrame(makeFrame(1)));
  model.unplug();
  uint8_t buffer[64] = {};
  EXPECT_TRUE(
      model.handleControl({REQUEST_TYPE_IN, REQUEST_GET_DEVICE_ID, 0, 0, 4}, buffer, 4).stalled);
  EXPECT_FALSE(model.hasInPacket());
  EXPECT_FALSE(model.deliverFrame(makeFrame(2)));
  EXPECT_EQ(model.injectPacket(buffer, 1), InjectResult::Unplugged);
  BusFrame out[3];
  EXPECT_EQ(model.takeOutPacket(makeFrame(3).bytes, 18, out), 0u);
  EXPECT_EQ(model.busBitKey(), 0u);

  // Power-up ends the unplugged condition and resets state, FIFO and statistics. The configuration
  // from the constructor stays, so the device id is still 7.
  model.powerUp();
  EXPECT_FALSE(model.unplugged());
  EXPECT_EQ(model.state(), STATE_UNCONFIGURED);
  EXPECT_FALSE(model.hasInPacket()) << "power-up empties the FIFO";
  EXPECT_EQ(model.statistics().receiveFrames, 0u);
  EXPECT_EQ(queryRequest(model, REQUEST_GET_DEVICE_ID, 4), (std::vector<uint8_t>{0, 0, 0, 7}));
}

} // namespace
} // namespace canalusb::sim

namespace canalusb::sim {
namespace {

using testing::makeFrame;
using testing::queryRequest;
using testing::sendRequest;
using testing::startModel;

// Reads the status over a control request, as a host does, and joins the bytes most significant
// first. On a reply shorter than four bytes, at() throws instead of reading past the end.
uint32_t statusReply(AdapterModel &model) {
  const std::vector<uint8_t> reply = queryRequest(model, REQUEST_GET_STATUS, 4);
  return (uint32_t{reply.at(0)} << 24) | (uint32_t{reply.at(1)} << 16) |
         (uint32_t{reply.at(2)} << 8) | reply.at(3);
}

// A lone transmitter's counter after each failed frame: 12 failures make it error warning,
// 16 error passive, 32 bus off.
TEST(AdapterModelErrorsTest, FailedTransmissionsWalkTheErrorStatesAtTheirCounts) {
  // The rows sit on both sides of each limit. A failure adds 8, so 11 give 88, still active, and
  // 12 give 96, a warning. From 32 failures on the counter stays at 256: 40 do not make it 320.
  struct Case {
    uint32_t failures;
    uint32_t transmitCounter;
    ErrorState state;
    uint32_t statusBits;
  };
  const Case cases[] = {
      {0, 0, ErrorState::Active, 0},
      {11, 88, ErrorState::Active, 0},
      {12, 96, ErrorState::Warning, STATUS_BUS_WARNING},
      {15, 120, ErrorState::Warning, STATUS_BUS_WARNING},
      {16, 128, ErrorState::Passive, STATUS_ERROR_PASSIVE},
      {31, 248, ErrorState::Passive, STATUS_ERROR_PASSIVE},
      {32, 256, ErrorState::BusOff, STATUS_BUS_OFF},
      {40, 256, ErrorState::BusOff, STATUS_BUS_OFF},
  };
  for (const Case &c : cases) {
    AdapterModel model(makeAdapterConfig("A1B2C3D4", 1));
    startModel(model);
    for (uint32_t k = 0; k < c.failures; ++k) {
      model.transmitFailed();
    }
    EXPECT_EQ(model.errorCounters().transmit, c.transmitCounter) << c.failures;
    EXPECT_EQ(model.errorState(), c.state) << c.failures;
    // The error bits replace one another: once passive, the status shows the passive bit beside
    // the state and no longer the warning bit.
    EXPECT_EQ(statusReply(model), STATE_STARTED | c.statusBits) << c.failures;
    // The statistics count entries into a condition, not failures, so going on to passive or bus
    // off adds no second warning.
    EXPECT_EQ(model.statistics().busWarnings, c.failures >= 12 ? 1u : 0u) << c.failures;
    EXPECT_EQ(model.statistics().busOff, c.failures >= 32 ? 1u : 0u) << c.failures;
  }
}

// A sent frame takes 1 off the transmit counter, so three bring 130 to 127. One good received
// frame brings 200 straight to 120, and a failed one adds 1. With 127 and 120 both counters are
// below 128 but not below 96, hence the warning state.
TEST(AdapterModelErrorsTest, SuccessesAndGoodFramesBringTheCountersDown) {
  AdapterModel model(makeAdapterConfig("A1B2C3D4", 1));
  startModel(model);
  model.setErrorCounters({130, 200});
  EXPECT_EQ(model.errorState(), ErrorState::Passive);
  for (int k = 0; k < 3; ++k) {
    model.transmitSucceeded(makeFrame(0x10, 3));
  }
  model.receiveSucceeded();
  EXPECT_EQ(model.errorCounters().transmit, 127u);
  EXPECT_EQ(model.errorCounters().receive, 120u) << "back below the passive limit at once";
  EXPECT_EQ(model.errorState(), ErrorState::Warning) << "both counters matter";
  model.receiveFailed();
  EXPECT_EQ(model.errorCounters().receive, 121u);
  EXPECT_EQ(model.statistics().transmitFrames, 3u);
  EXPECT_EQ(model.statistics().transmitData, 9u);
  // Starts at 0 because a plain decrement of an unsigned counter would wrap to a huge value there.
  model.setErrorCounters({0, 0});
  model.receiveSucceeded();
  model.transmitSucceeded(makeFrame(0x10, 0));
  EXPECT_EQ(model.errorCounters().transmit, 0u) << "never below 0";
  EXPECT_EQ(model.errorCounters().receive, 0u);
}

// Setting the counter counts as going bus off in the statistics, just as failures do. A success or
// a start alone does not bring the adapter back; stop and then start does, clearing both counters.
// The bit timing survives, so the key returns to its old value.
TEST(AdapterModelErrorsTest, BusOffSilencesTheAdapterUntilStopAndStart) {
  AdapterModel model(makeAdapterConfig("A1B2C3D4", 1));
  startModel(model);
  const uint32_t key = model.busBitKey();
  model.setErrorCounters({BUS_OFF_TRANSMIT_ERRORS, 7});
  EXPECT_EQ(model.busBitKey(), 0u) << "off the bus: it neither sends nor listens";
  const BusFrame frame = makeFrame(0x55);
  BusFrame out[MAX_FRAMES_PER_PACKET];
  EXPECT_EQ(model.takeOutPacket(frame.bytes, FRAME_BYTES, out), 0u);
  EXPECT_EQ(model.statistics().transmitFrames, 0u) << "discarded uncounted";
  model.transmitSucceeded(frame);
  EXPECT_EQ(model.errorCounters().transmit, BUS_OFF_TRANSMIT_ERRORS) << "no way back by itself";
  EXPECT_EQ(sendRequest(model, REQUEST_START), RESULT_OK);
  EXPECT_EQ(model.errorState(), ErrorState::BusOff) << "a start while started changes nothing";
  EXPECT_EQ(sendRequest(model, REQUEST_STOP), RESULT_OK);
  EXPECT_EQ(sendRequest(model, REQUEST_START), RESULT_OK);
  EXPECT_EQ(model.errorCounters().transmit, 0u);
  EXPECT_EQ(model.errorCounters().receive, 0u);
  EXPECT_EQ(model.busBitKey(), key);
  EXPECT_EQ(model.statistics().busOff, 1u) << "statistics stay";
}

// The moment is passed in, two seconds ahead, so a stamp taken from the clock at delivery would
// fail. Stamps count microseconds from power-up, which lies slightly before the call, hence a
// range from 2,000,000 and no exact value.
TEST(AdapterModelErrorsTest, FramesAreStampedWithTheMomentTheyEndedAndErrorFramesAreMarked) {
  AdapterModel model(makeAdapterConfig("A1B2C3D4", 1));
  startModel(model);
  const auto later = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  ASSERT_TRUE(model.deliverFrameAt(makeFrame(0x42), later));
  model.deliverErrorFrameAt(later);
  uint8_t packet[MAX_PACKET_BYTES];
  uint32_t length = 0;
  ASSERT_TRUE(model.nextInPacket(packet, &length));
  ASSERT_EQ(length, 2 * FRAME_BYTES);
  EXPECT_GE(testing::frameTimestamp(packet), 2'000'000u);
  EXPECT_LT(testing::frameTimestamp(packet), 2'500'000u);
  const uint8_t *error = packet + FRAME_BYTES;
  // An error frame is known by flag byte 0x04, with identifier and length 0. It shares the packet
  // with the frame queued before it.
  EXPECT_EQ(error[0], 0x04);
  EXPECT_EQ(testing::frameId(error), 0u);
  EXPECT_EQ(error[5], 0);
  EXPECT_EQ(testing::frameTimestamp(error), testing::frameTimestamp(packet));
  EXPECT_EQ(model.statistics().receiveFrames, 1u) << "an error frame is no received frame";
}

} // namespace
} // namespace canalusb::sim
