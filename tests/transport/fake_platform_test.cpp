// The fake's own bulk side, which the worker tests lean on: a read with no time-out set waits
// without spinning, is woken by a scripted failure or a reset, and scripted write failures
// run out. What it shares with every platform is in the platform contract.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "fake_usb_platform.h"

namespace {

using canalusb::UsbResult;
using canalusb::testing::FakeUsbPlatform;
using Clock = std::chrono::steady_clock;

auto *const HANDLE = reinterpret_cast<canalusb::InterfaceHandle>(0x99);
constexpr uint8_t IN_PIPE = 0x81;
constexpr uint32_t LONG_TIMEOUT_MS = 10000;

UsbResult readOnce(FakeUsbPlatform &fake, std::vector<uint8_t> &packet) {
  uint8_t buffer[64] = {};
  uint32_t count = 0;
  const UsbResult result = fake.readPipe(HANDLE, IN_PIPE, buffer, sizeof buffer, &count);
  packet.assign(buffer, buffer + count);
  return result;
}

TEST(FakePlatformPipes, IdleReadTimesOutAfterWaiting) {
  FakeUsbPlatform fake;
  std::vector<uint8_t> packet;
  const auto started = Clock::now();
  const UsbResult result = readOnce(fake, packet);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, canalusb::WIN32_ERROR_SEM_TIMEOUT);
  EXPECT_GE(Clock::now() - started,
            std::chrono::milliseconds(FakeUsbPlatform::DEFAULT_READ_WAIT_MS / 2));
  EXPECT_EQ(fake.readCalls(), 1);
}

// A packet and an unplug end it too, as on every platform (the platform contract).
TEST(FakePlatformPipes, BlockedReadEndsWithAScriptedFailureOrAReset) {
  struct Case {
    const char *name;
    std::function<void(FakeUsbPlatform &)> event;
    uint32_t error;
  };
  const Case cases[] = {
      {"scripted failure", [](FakeUsbPlatform &f) { f.queueReadFailure(31); }, 31},
      {"reset", [](FakeUsbPlatform &f) { f.reset(); }, canalusb::WIN32_ERROR_SEM_TIMEOUT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    FakeUsbPlatform fake;
    const uint32_t timeout = LONG_TIMEOUT_MS;
    fake.setPipePolicy(HANDLE, IN_PIPE, canalusb::PIPE_POLICY_TRANSFER_TIMEOUT, sizeof timeout,
                       &timeout);
    std::thread trigger([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      c.event(fake);
    });
    std::vector<uint8_t> packet;
    const auto started = Clock::now();
    const UsbResult result = readOnce(fake, packet);
    trigger.join();
    EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(LONG_TIMEOUT_MS / 2));
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, c.error);
    EXPECT_TRUE(packet.empty());
  }
}

TEST(FakePlatformPipes, ScriptedWriteFailuresRunOut) {
  FakeUsbPlatform fake;
  fake.failWrites(canalusb::WIN32_ERROR_SEM_TIMEOUT, 2);
  const uint8_t packet[18] = {0x01};
  uint32_t count = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(fake.writePipe(HANDLE, 0x01, packet, sizeof packet, &count).error,
              canalusb::WIN32_ERROR_SEM_TIMEOUT);
  }
  EXPECT_TRUE(fake.writePipe(HANDLE, 0x01, packet, sizeof packet, &count).ok);
  EXPECT_EQ(count, sizeof packet);
  EXPECT_TRUE(fake.waitForWrites(1, 0));
  ASSERT_EQ(fake.writtenPackets().size(), 1u);
  EXPECT_EQ(fake.writtenPackets()[0].packet, std::vector<uint8_t>(packet, packet + 18));
  EXPECT_EQ(fake.writeCalls(), 3);
}

} // namespace
