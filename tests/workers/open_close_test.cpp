// The open and close sequences: which requests reach the adapter, in which order, and what
// is left behind when a step fails.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "channel/channel.h"
#include "fake_usb_platform.h"

namespace canalusb {
namespace {

using namespace std::chrono_literals;
using testing::FakeUsbPlatform;
using testing::RequestScript;

constexpr uint8_t CONFIGURE = 0x01, DECONFIGURE = 0x02, START = 0x03, STOP = 0x04, DEVICE_ID = 0x17,
                  GET_STATE = 0x22;

// Each test starts with one idle adapter on the fake: serial A1B2C3D4, device id 7, state 0. The
// open strings in the tests have to match these values to succeed.
class OpenCloseTest : public ::testing::Test {
protected:
  OpenCloseTest() {
    fake.setInterfacePaths(
        {R"(\\?\usb#vid_1209&pid_0001#A1B2C3D4#{fd361109-858d-4f6f-81ee-aab5d6cbf06b})"});
    // The four reply bytes are read as the number 7, which open compares with the first field of
    // the open string.
    fake.script(DEVICE_ID, RequestScript{.reply = {0, 0, 0, 7}});
    setState(0);
  }
  void setState(uint8_t state) { fake.script(GET_STATE, RequestScript{.reply = {state}}); }
  void refuse(uint8_t request) { fake.script(request, RequestScript{.resultCode = 1}); }

  // The request codes sent, without the read-backs.
  std::vector<uint8_t> requests() {
    std::vector<uint8_t> codes;
    for (const auto &record : fake.controlTransfers()) {
      if (record.setup.request != 0x20) {
        codes.push_back(record.setup.request);
      }
    }
    return codes;
  }

  FakeUsbPlatform fake;
};

TEST_F(OpenCloseTest, OpensConfiguresStartsAndClosesInOrder) {
  // The channel keeps using the fixture's fake. As a local it is destroyed before the fixture, so
  // the fake outlives it.
  Channel channel(fake);
  ASSERT_TRUE(channel.open("7;A1B2C3D4;1000", 0x55, 1));
  EXPECT_TRUE(channel.isOpen && channel.deviceAlive && channel.rxRun && channel.txRun);
  EXPECT_EQ(requests(), (std::vector<uint8_t>{DEVICE_ID, GET_STATE, CONFIGURE, START}));
  const auto configure = fake.controlTransfers(CONFIGURE);
  ASSERT_EQ(configure.size(), 1u);
  // The second argument of open, 0x55, reappears as the last byte of the configure payload.
  EXPECT_EQ(configure[0].outData,
            (std::vector<uint8_t>{0x07, 0x02, 0x02, 0x00, 0x05, 0x00, 0x00, 0x00, 0x55}));
  // The refused second open must not disturb the first: the close below still has to send STOP and
  // DECONFIGURE for it.
  EXPECT_EQ(channel.open("7;A1B2C3D4;1000", 0, 1), false) << "an open channel does not reopen";

  // Drops the record of the open sequence, so the next check sees only what close sends.
  fake.clearControlTransfers();
  EXPECT_TRUE(channel.close());
  EXPECT_EQ(requests(), (std::vector<uint8_t>{STOP, DECONFIGURE}));
  EXPECT_FALSE(channel.isOpen || channel.deviceAlive || channel.rxRun || channel.txRun);
  EXPECT_TRUE(channel.rxThread.finished() || !channel.rxThread.started());
  EXPECT_TRUE(fake.allHandlesReleased());
}

TEST_F(OpenCloseTest, StopsAndDeconfiguresAnAdapterLeftRunning) {
  // States 1 and 2 need STOP and DECONFIGURE before the adapter is configured afresh; states 0 and
  // 3 go straight to CONFIGURE.
  const std::pair<uint8_t, std::vector<uint8_t>> cases[] = {
      {0, {DEVICE_ID, GET_STATE, CONFIGURE, START}},
      {1, {DEVICE_ID, GET_STATE, STOP, DECONFIGURE, CONFIGURE, START}},
      {2, {DEVICE_ID, GET_STATE, STOP, DECONFIGURE, CONFIGURE, START}},
      {3, {DEVICE_ID, GET_STATE, CONFIGURE, START}}};
  for (const auto &[state, expected] : cases) {
    fake.clearControlTransfers();
    setState(state);
    // A new channel for each state, while the fake is shared by all of them. That is why the
    // record is cleared and the state scripted again at the top of the loop, and why the channel
    // is closed before the next round.
    Channel channel(fake);
    ASSERT_TRUE(channel.open("7;A1B2C3D4;500", 0, 1)) << int{state};
    EXPECT_EQ(requests(), expected) << "state " << int{state};
    channel.close();
  }
}

TEST_F(OpenCloseTest, FailuresLeaveNothingOpen) {
  struct Case {
    const char *name;
    const char *params;
    uint8_t refused; // 0: none
    bool workersStarted;
  };
  // The last column also pins the order inside open: the workers are started after the device id
  // has been checked and before CONFIGURE is sent, so only a refusal of CONFIGURE or START finds
  // them running.
  const Case cases[] = {
      {"rejected string", "7;A1B2C3D4;800", 0, false},
      {"no such serial", "7;FFFFFFFF;500", 0, false},
      {"device id differs", "8;A1B2C3D4;500", 0, false},
      {"device id refused", "7;A1B2C3D4;500", DEVICE_ID, false},
      {"configure refused", "7;A1B2C3D4;500", CONFIGURE, true},
      {"start refused", "7;A1B2C3D4;500", START, true},
  };
  for (const Case &c : cases) {
    fake.clearControlTransfers();
    // Scripts stay on the fake from one case to the next, so all three requests are made to
    // succeed again first. Without this the refused DEVICE_ID would make the two cases after it
    // fail too early.
    fake.script(DEVICE_ID, RequestScript{.reply = {0, 0, 0, 7}});
    fake.script(CONFIGURE, RequestScript{});
    fake.script(START, RequestScript{});
    if (c.refused != 0) {
      // The reply still carries the matching device id 7, so a refused DEVICE_ID fails through its
      // result code and not through a differing id.
      fake.script(c.refused, RequestScript{.reply = {0, 0, 0, 7}, .resultCode = 1});
    }
    Channel channel(fake);
    EXPECT_FALSE(channel.open(c.params, 0, 1)) << c.name;
    EXPECT_FALSE(channel.isOpen || channel.deviceAlive || channel.rxRun || channel.txRun) << c.name;
    // Started workers have run to their end before open returns; others never ran.
    EXPECT_FALSE(channel.rxThread.started() || channel.txThread.started()) << c.name;
    // finished() tells a worker that ran and was joined from one that never ran; started() is
    // false for both once open has returned.
    EXPECT_EQ(channel.rxThread.finished(), c.workersStarted) << c.name;
    EXPECT_EQ(channel.txThread.finished(), c.workersStarted) << c.name;
    EXPECT_TRUE(fake.allHandlesReleased()) << c.name;
    // This holds for a refused START as well, although the adapter has already accepted CONFIGURE
    // by then.
    for (uint8_t code : requests()) {
      EXPECT_NE(code, STOP) << c.name << ": the failure exit sends nothing";
    }
  }
}

TEST_F(OpenCloseTest, CloseAnswersQuicklyAfterTheAdapterVanished) {
  Channel channel(fake);
  ASSERT_TRUE(channel.open("7;A1B2C3D4;500", 0, 1));
  // Unplugged while both workers are running, so close has to end them although their transfers no
  // longer succeed.
  fake.unplug();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(channel.close());
  // The limit catches a close that waits on workers or requests the vanished adapter will not
  // answer. Close must also report success and release the handles.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(fake.allHandlesReleased());
}

} // namespace
} // namespace canalusb
