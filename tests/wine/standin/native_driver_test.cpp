// The unmodified canalusb.dll over the stand-in cfgmgr32.dll and winusb.dll: it lists the
// adapter class through the Configuration Manager, opens the listed device file with
// CreateFileW, initialises WinUSB on it, configures the adapter, moves frames both ways over
// the bulk pipes and notices an unplugged adapter.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "canal_library.h"
#include "canal_message.h"
#include "channel_handles.h"
#include "receive_within.h"
#include "standin_host.h"

namespace {

using namespace std::chrono_literals;
using canalusb::testing::CanalLibrary;
using canalusb::testing::ChannelHandles;
using canalusb::testing::countingMessage;
using canalusb::testing::receiveWithin;

// Listed in this order; the wildcard serials take the first.
constexpr const char *ADAPTERS = "ABCDEF01:1,A1B2C3D4:2";

CanalLibrary &driver() {
  static CanalLibrary library(CANALUSB_DLL_PATH);
  return library;
}

// The stand-in's controls, from the winusb.dll that the driver loaded.
const canalusb::standin::Host &host() {
  driver();
  return canalusb::standin::loadedHost();
}

class NativeDriverTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_NE(host().reset, nullptr) << "the driver did not load the stand-in winusb.dll "
                                        "(WINEDLLOVERRIDES must select it)";
    ASSERT_EQ(host().reset(ADAPTERS), 0);
  }
  void TearDown() override { channels_.closeAll(); }

  canalHandle open(const char *parameters) { return channels_.open(parameters); }
  int32_t close(canalHandle handle) { return channels_.close(handle); }

  ChannelHandles channels_{driver().open, driver().close};
};

TEST_F(NativeDriverTest, OpensTheAdapterThatTheOpenStringNames) {
  struct Case {
    const char *parameters;
    uint32_t serialNumber; // 0: the open fails
  };
  const Case cases[] = {
      {"2;A1B2C3D4;500", 0xA1B2C3D4}, {"1;ABCDEF01;125", 0xABCDEF01},
      {"1;00000000;500", 0xABCDEF01}, {"1;ED000200;1000", 0xABCDEF01},
      {"1;ed000200;500", 0}, // not a wildcard: no adapter has this serial
      {"1;A1B2C3D4;500", 0}, // the adapter reports device id 2
      {"2;NOSUCH00;500", 0}, // not listed
      {"2;A1B2C3D4;499", 0}, // no such bit rate
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.parameters);
    const canalHandle handle = open(c.parameters);
    if (c.serialNumber == 0) {
      EXPECT_EQ(handle, 0);
    } else {
      ASSERT_NE(handle, 0) << host().refusal();
      uint32_t serial = 0;
      EXPECT_EQ(driver().getSerialNumber(handle, &serial), CANAL_ERROR_SUCCESS);
      EXPECT_EQ(serial, c.serialNumber);
      EXPECT_EQ(close(handle), CANAL_ERROR_SUCCESS);
    }
    // Whatever happened, the driver let go of the device file and the interface: the
    // adapter opens again.
    const canalHandle again = open("2;A1B2C3D4;500");
    EXPECT_NE(again, 0) << host().refusal();
    EXPECT_EQ(close(again), CANAL_ERROR_SUCCESS);
  }
}

TEST_F(NativeDriverTest, FramesCrossTheBusBothWays) {
  const canalHandle a = open("1;ABCDEF01;500");
  const canalHandle b = open("2;A1B2C3D4;500");
  ASSERT_NE(a, 0) << host().refusal();
  ASSERT_NE(b, 0) << host().refusal();

  struct Leg {
    canalHandle from;
    canalHandle to;
    canalMsg sent;
  };
  const Leg legs[] = {
      {a, b, countingMessage(CANAL_IDFLAG_EXTENDED, 0x18FF0001, 8, 0x10)},
      {b, a, countingMessage(CANAL_IDFLAG_RTR, 0x123, 0, 0x40)},
  };
  for (const Leg &leg : legs) {
    ASSERT_EQ(driver().send(leg.from, &leg.sent), CANAL_ERROR_SUCCESS);
    canalMsg got{};
    ASSERT_EQ(receiveWithin(driver().blockingReceive, leg.to, &got, 5s), CANAL_ERROR_SUCCESS);
    EXPECT_EQ(got.flags, leg.sent.flags);
    EXPECT_EQ(got.id, leg.sent.id);
    EXPECT_EQ(got.sizeData, leg.sent.sizeData);
    EXPECT_EQ(std::memcmp(got.data, leg.sent.data, sizeof got.data), 0);
  }
}

TEST_F(NativeDriverTest, ABurstArrivesCompleteAndInOrder) {
  const canalHandle a = open("1;ABCDEF01;1000");
  const canalHandle b = open("2;A1B2C3D4;1000");
  ASSERT_NE(a, 0) << host().refusal();
  ASSERT_NE(b, 0) << host().refusal();

  constexpr uint32_t COUNT = 1000;
  for (uint32_t id = 0; id < COUNT; ++id) {
    const canalMsg m = countingMessage(CANAL_IDFLAG_EXTENDED, id, 8, static_cast<uint8_t>(id));
    ASSERT_EQ(driver().blockingSend(a, &m, 5000), CANAL_ERROR_SUCCESS);
  }
  for (uint32_t id = 0; id < COUNT; ++id) {
    canalMsg got{};
    ASSERT_EQ(receiveWithin(driver().blockingReceive, b, &got, 5s), CANAL_ERROR_SUCCESS)
        << "frame " << id;
    ASSERT_EQ(got.id, id);
    ASSERT_EQ(got.data[0], static_cast<uint8_t>(id));
  }
}

TEST_F(NativeDriverTest, AnUnpluggedAdapterIsReportedGone) {
  const canalHandle a = open("1;ABCDEF01;500");
  ASSERT_NE(a, 0) << host().refusal();
  const canalMsg m = countingMessage(0, 0x100, 1, 0);
  ASSERT_EQ(driver().send(a, &m), CANAL_ERROR_SUCCESS);

  ASSERT_EQ(host().unplug("ABCDEF01"), 0);
  // The workers see ERROR_BAD_COMMAND on every bulk transfer and give up after 100 of them.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  int32_t result = CANAL_ERROR_SUCCESS;
  while ((result = driver().send(a, &m)) == CANAL_ERROR_SUCCESS &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(result, CANAL_ERROR_HARDWARE);
  canalMsg got{};
  EXPECT_EQ(driver().receive(a, &got), CANAL_ERROR_HARDWARE);
  EXPECT_EQ(close(a), CANAL_ERROR_SUCCESS);
  EXPECT_EQ(open("1;ABCDEF01;500"), 0); // gone from the interface list
}

} // namespace
