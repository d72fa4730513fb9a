// The simulated driver end to end, through its exports only, as an application uses it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <dirent.h>
#endif

#include "bulk_packet.h"
#include "canal_library.h"
#include "canal_message.h"
#include "channel_handles.h"
#include "eventually.h"
#include "receive_within.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using canalusb::testing::bulkFrame;
using canalusb::testing::bulkPacket;
using canalusb::testing::Bytes;
using canalusb::testing::CanalLibrary;
using canalusb::testing::ChannelHandles;
using canalusb::testing::countingMessage;
using canalusb::testing::receiveWithin;

// Loaded on first use and shared by all tests, so open channels and simulated adapters outlive a
// single test unless they are closed and reset.
CanalLibrary &lib() {
  static CanalLibrary library(CANALUSB_SIM_LIBRARY);
  return library;
}

// Counts the entries of /proc/self/task, one per thread, skipping "." and "..". Elsewhere it
// returns -1 each time, so comparisons of before and after hold trivially.
int threadCount() {
#if defined(__linux__)
  int count = 0;
  if (DIR *dir = opendir("/proc/self/task")) {
    while (const dirent *entry = readdir(dir)) {
      count += entry->d_name[0] != '.';
    }
    closedir(dir);
  }
  return count;
#else
  return -1;
#endif
}

// Each test starts from the default simulated adapters. Channels opened through channels_ are
// closed in TearDown; one opened with lib().open must be closed by the test itself, because the
// next reset is refused while any channel is open.
class SimDriverTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(lib().simReset(nullptr), 0);
    // One open and close first, so that threads a runtime starts on first use (a
    // sanitizer's, for one) are already there when a test counts threads.
    static const bool warmedUp = [] {
      const canalHandle h = lib().open("1;SIM00001;500", 0);
      return h != 0 && lib().close(h) == 0;
    }();
    ASSERT_TRUE(warmedUp);
  }
  void TearDown() override { channels_.closeAll(); }

  // A receive without time limit on a thread of its own, given the time to block.
  static std::future<int32_t> blockedReceive(canalHandle handle) {
    // The future of std::async waits for its task when destroyed, so a test must wake this receive
    // by a close or an unplug before it ends.
    auto blocked = std::async(std::launch::async, [handle] {
      canalMsg in;
      return lib().blockingReceive(handle, &in, 0xFFFFFFFFu);
    });
    std::this_thread::sleep_for(100ms);
    return blocked;
  }

  // The initialiser calls lib(), so the library is loaded by the time SetUp runs.
  ChannelHandles channels_{lib().open, lib().close};
};

TEST_F(SimDriverTest, FramesCrossTheBusBothWaysWithExactFields) {
  const canalHandle a = channels_.open("1;SIM00001;500");
  const canalHandle b = channels_.open("2;SIM00002;500");
  // Handles count up from 1681 by slot, so after a reset the first two channels get 1681 and 1682.
  ASSERT_EQ(a, 1681);
  ASSERT_EQ(b, 1682);

  // The values exceed what a frame carries: flags 7 arrives as 3, and the identifier 0xFFFFFFFF as
  // 0x1FFFFFFF.
  const canalMsg out = countingMessage(7, 0xFFFFFFFFu, 12, 0x10);
  ASSERT_EQ(lib().send(a, &out), 0);
  canalMsg in;
  // The filler makes any field that the receive fails to write show up, such as obid or a reserved
  // byte that should be zero.
  std::memset(&in, 0xEE, sizeof in);
  ASSERT_EQ(lib().blockingReceive(b, &in, 2000), 0);
  EXPECT_EQ(in.flags, 3u) << "only the two flag bits travel";
  EXPECT_EQ(in.id, 0x1FFFFFFFu) << "identifier masked to 29 bits on receipt";
  EXPECT_EQ(in.sizeData, 12) << "the length byte is not limited to 8";
  EXPECT_EQ(std::memcmp(in.data, out.data, 8), 0);
  EXPECT_EQ(in.obid, 0u);
  EXPECT_EQ(in.reserved[0] | in.reserved[1] | in.reserved[2], 0);

  const canalMsg back = countingMessage(CANAL_IDFLAG_RTR, 0x123, 0, 0);
  ASSERT_EQ(lib().send(b, &back), 0);
  ASSERT_EQ(lib().blockingReceive(a, &in, 2000), 0);
  EXPECT_EQ(in.flags, CANAL_IDFLAG_RTR);
  EXPECT_EQ(in.id, 0x123u);
  EXPECT_EQ(in.sizeData, 0);

  canalStatistics stats{};
  ASSERT_EQ(lib().getStatistics(a, &stats), 0);
  EXPECT_EQ(stats.cntTransmitFrames, 1u);
  // The one received frame is the reply from b; a's own frame is not counted as received.
  EXPECT_EQ(stats.cntReceiveFrames, 1u);
}

TEST_F(SimDriverTest, ManyFramesArriveInOrder) {
  const canalHandle a = channels_.open("1;SIM00001;1000");
  const canalHandle b = channels_.open("2;SIM00002;1000");
  ASSERT_NE(a, 0);
  ASSERT_NE(b, 0);
  constexpr uint32_t total = 5000;
  // Sending has its own thread so that the receiving loop can drain the other side meanwhile. A
  // message that finds the transmit queue full is not queued, so it is repeated until accepted;
  // the next one is not tried before that, which keeps the order.
  std::thread sender([&] {
    for (uint32_t i = 0; i < total; ++i) {
      canalMsg m = countingMessage(CANAL_IDFLAG_EXTENDED, i, 8, 0);
      while (lib().blockingSend(a, &m, 100) != 0) {
      }
    }
  });
  for (uint32_t i = 0; i < total; ++i) {
    canalMsg in;
    ASSERT_EQ(receiveWithin(lib().blockingReceive, b, &in, 5s), 0) << "frame " << i;
    ASSERT_EQ(in.id, i);
  }
  sender.join();
}

TEST_F(SimDriverTest, AdaptersWithAnotherBitRateHearNothing) {
  const canalHandle a = channels_.open("1;SIM00001;500");
  const canalHandle b = channels_.open("2;SIM00002;250");
  ASSERT_NE(a, 0);
  ASSERT_NE(b, 0);
  const canalMsg out = countingMessage(0, 0x100, 1, 0);
  ASSERT_EQ(lib().send(a, &out), 0);
  canalMsg in;
  // The send above answered 0 because the message was queued, which says nothing about anyone
  // hearing it; the receiver times out with 32.
  EXPECT_EQ(lib().blockingReceive(b, &in, 300), 32);
}

TEST_F(SimDriverTest, MalformedPacketsAreIgnoredAndFullOnesYieldThreeFrames) {
  const canalHandle b = channels_.open("2;SIM00002;500");
  ASSERT_NE(b, 0);
  std::vector<unsigned char> junk(64, 0x77);
  // The injection succeeds for each of these lengths, including the empty packet; dropping them is
  // left to the receiving side. A frame decoded from junk would be queued ahead of 0x301 and fail
  // the first id check.
  for (unsigned int length : {0u, 17u, 19u, 64u}) {
    ASSERT_EQ(lib().simInject("SIM00002", junk.data(), length), 0) << length;
  }
  const Bytes three = bulkPacket(
      {bulkFrame(0, 0x301, {0x42}), bulkFrame(0, 0x302, {0x42}), bulkFrame(0, 0x303, {0x42})});
  ASSERT_EQ(lib().simInject("SIM00002", three.data(), static_cast<unsigned>(three.size())), 0);
  for (uint32_t id : {0x301u, 0x302u, 0x303u}) {
    canalMsg in;
    ASSERT_EQ(lib().blockingReceive(b, &in, 2000), 0);
    EXPECT_EQ(in.id, id);
    EXPECT_EQ(in.data[0], 0x42);
  }
  canalMsg none;
  // The time-out shows that the full packet gave exactly three frames.
  EXPECT_EQ(lib().blockingReceive(b, &none, 200), 32);
  // A 64-byte packet was accepted above, and one byte more is refused; the second call fails
  // because no adapter has that serial.
  EXPECT_EQ(lib().simInject("SIM00002", junk.data(), 65), -1);
  EXPECT_EQ(lib().simInject("NOSUCH00", junk.data(), 18), -1);
}

TEST_F(SimDriverTest, ARefusedOpenLeavesTheAdapterOpenable) {
  const int threadsBefore = threadCount();
  // Each string fails for its own reason: an id other than SIM00001's 1, an unknown serial, a bit
  // rate that is not accepted, and a missing bit rate.
  const char *refused[] = {"7;SIM00001;500", "1;NOSUCH00;500", "1;SIM00001;800", "1;SIM00001"};
  for (const char *params : refused) {
    EXPECT_EQ(channels_.open(params), 0) << params;
  }
  EXPECT_EQ(threadCount(), threadsBefore);
  EXPECT_EQ(channels_.open("1;SIM00001;500"), 1681) << "the refused opens left no slot taken";
}

TEST_F(SimDriverTest, WildcardSerialsTakeTheFirstAdapter) {
  for (const char *params : {"1;00000000;500", "1;ED000200;125"}) {
    const canalHandle h = lib().open(params, 0);
    ASSERT_NE(h, 0) << params;
    uint32_t id = 0;
    EXPECT_EQ(lib().getDeviceId(h, &id), 0);
    EXPECT_EQ(id, 1u);
    // Closing within the loop frees the first adapter for the second wildcard.
    EXPECT_EQ(lib().close(h), 0);
  }
  EXPECT_EQ(channels_.open("1;ed000200;500"), 0) << "wildcards are case-sensitive";
}

TEST_F(SimDriverTest, EachRefusedOpenRequestFailsTheOpenAndEndsTheWorkers) {
  // configure, start, device id: each refused in turn.
  for (unsigned char request : {0x01, 0x03, 0x17}) {
    const int threadsBefore = threadCount();
    ASSERT_EQ(lib().simSetResult("SIM00001", request, 5), 0);
    EXPECT_EQ(channels_.open("1;SIM00001;500"), 0) << int{request};
    // The workers are joined before CanalOpen returns; a joined thread leaves the process's
    // list of tasks a moment after its join, which a loaded machine can stretch.
    EXPECT_TRUE(canalusb::testing::eventually([&] { return threadCount() == threadsBefore; },
                                              std::chrono::seconds(1)))
        << "both workers ended when CanalOpen returned: " << threadCount() << " threads, "
        << threadsBefore << " before";
    // Cleared before the reopen, so that a failure there can only mean that the refused open left
    // something behind.
    ASSERT_EQ(lib().simSetResult("SIM00001", request, 0), 0);
    const canalHandle h = lib().open("1;SIM00001;500", 0);
    EXPECT_NE(h, 0) << "the adapter was closed again and opens now";
    EXPECT_EQ(lib().close(h), 0);
  }
}

TEST_F(SimDriverTest, InformationExportsAnswerOnAnOpenChannel) {
  const canalHandle h = channels_.open("1;SIM00001;500");
  ASSERT_EQ(h, 1681);
  uint32_t value = 0;
  // The list compiles because all six exports share one signature. Only the return codes are
  // checked here, as each query overwrites the same value.
  for (auto query : {lib().getBootloaderVersion, lib().getHardwareVersion, lib().getFirmwareVersion,
                     lib().getSerialNumber, lib().getVidPid, lib().getDeviceId}) {
    EXPECT_EQ(query(h, &value), 0);
  }
  EXPECT_EQ(lib().getDeviceId(h, &value), 0);
  EXPECT_EQ(value, 1u);
  canalStatus status;
  EXPECT_EQ(lib().getStatus(h, &status), 0);
  char vendor[64] = {};
  EXPECT_EQ(lib().getVendor(h, sizeof vendor, vendor), 0);
  EXPECT_GT(std::strlen(vendor), 0u);
  const char *text = lib().getVendorString();
  ASSERT_NE(text, nullptr);
  // Two dotted version triples and the vendor name, separated by semicolons. The next check takes
  // the text after the last semicolon, so "1.2.3;4.5.6;Name" gives "Name" and the name itself must
  // hold no semicolon.
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d+\.\d+\.\d+;\d+\.\d+\.\d+;.*)"))) << text;
  EXPECT_EQ(std::string(text).substr(std::string(text).rfind(';') + 1), vendor);
  EXPECT_EQ(lib().setFilter(h, 0), 0);
  EXPECT_EQ(lib().setMask(h, 0), 0);
  EXPECT_EQ(lib().setFilter11bit(h, 0, 0x7FF, 0x123), 0);
  EXPECT_EQ(lib().setFilter29bit(h, 2, 0x1FFFFFFF, 0x7FF), 0);
  EXPECT_EQ(lib().interfaceStop(h), 0);
  EXPECT_EQ(lib().interfaceStart(h), 0);

  ASSERT_EQ(lib().simSetResult("SIM00001", 0x10, 1), 0);
  // A marker value, so that a write on the failure path would be noticed.
  value = 0xCAFEu;
  EXPECT_EQ(lib().getHardwareVersion(h, &value), 37);
  EXPECT_EQ(value, 0xCAFEu) << "a refused query leaves the caller's value untouched";
}

TEST_F(SimDriverTest, VendorStringFollowsTheFirstSlot) {
  EXPECT_EQ(lib().getVendorString(), nullptr);
  const canalHandle a = channels_.open("1;SIM00001;500");
  const canalHandle b = channels_.open("2;SIM00002;500");
  ASSERT_EQ(a, 1681);
  // This frees the first slot while b stays open in the second, so an open channel alone is not
  // enough to get a vendor string.
  ASSERT_EQ(channels_.close(a), 0);
  EXPECT_EQ(lib().getVendorString(), nullptr) << "channel " << b << " is not in the first slot";
}

TEST_F(SimDriverTest, UnplugTurnsTheGatesAndWakesBlockedCalls) {
  const canalHandle a = channels_.open("1;SIM00001;500");
  ASSERT_NE(a, 0);
  auto blocked = blockedReceive(a);
  ASSERT_EQ(lib().simUnplug("SIM00001"), 0);
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(blocked.get(), 13);
  const canalMsg m = countingMessage(0, 1, 0, 0);
  // The answer after an unplug depends on the call: 13 for sending and device queries, 33 for the
  // 29-bit filter, 12 for setFilter, and 0 messages from dataAvailable.
  EXPECT_EQ(lib().send(a, &m), 13);
  EXPECT_EQ(lib().dataAvailable(a), 0);
  uint32_t value = 0;
  EXPECT_EQ(lib().getFirmwareVersion(a, &value), 13);
  EXPECT_EQ(lib().setFilter29bit(a, 0, 0, 0), 33);
  EXPECT_EQ(lib().setFilter(a, 0), 12);
  const auto start = Clock::now();
  // An unplugged channel keeps its handle until it is closed. The close must succeed without
  // waiting long for the missing adapter, and only a second close answers 35.
  EXPECT_EQ(channels_.close(a), 0);
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(lib().close(a), 35);
  EXPECT_EQ(lib().simUnplug("NOSUCH00"), -1);
}

TEST_F(SimDriverTest, CloseFromAnotherThreadWakesABlockedReceive) {
  const canalHandle a = channels_.open("1;SIM00001;500");
  ASSERT_NE(a, 0);
  auto blocked = blockedReceive(a);
  EXPECT_EQ(channels_.close(a), 0);
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  // 33 tells the receiver that its channel was closed; a lost adapter would give 13.
  EXPECT_EQ(blocked.get(), 33);
}

TEST_F(SimDriverTest, ResetIsRefusedWhileAChannelIsOpen) {
  const canalHandle a = channels_.open("1;SIM00001;500");
  ASSERT_NE(a, 0);
  EXPECT_EQ(lib().simReset("AAAAAAAA:1"), -1);
  EXPECT_EQ(channels_.close(a), 0);
  // One bad entry refuses the whole text, even though the first entry is valid.
  EXPECT_EQ(lib().simReset("AAAAAAAA:1,BAD"), -1) << "malformed text";
  // An accepted text replaces the adapters instead of adding to them: SIM00001 can no longer be
  // opened, while AAAAAAAA can, with the id given after the colon.
  EXPECT_EQ(lib().simReset("AAAAAAAA:1"), 0);
  EXPECT_EQ(channels_.open("1;SIM00001;500"), 0);
  EXPECT_NE(channels_.open("1;AAAAAAAA;500"), 0);
}

TEST_F(SimDriverTest, OneHundredTwentyEightChannelsAndNoMore) {
  std::string adapters;
  for (int i = 0; i < 128; ++i) {
    char entry[32];
    // Builds "A0000000:0,A0000001:1," and so on; the comma precedes each entry except the first,
    // so none trails at the end.
    std::snprintf(entry, sizeof entry, "%sA%07d:%d", i ? "," : "", i, i);
    adapters += entry;
  }
  ASSERT_EQ(lib().simReset(adapters.c_str()), 0);
  std::vector<canalHandle> handles(128);
  std::vector<std::thread> openers;
  for (int t = 0; t < 16; ++t) {
    openers.emplace_back([&, t] {
      // Thread t opens every sixteenth adapter, eight in all: thread 3 takes 3, 19, ... 115. No
      // two threads write the same element and the vector is already at full size, so no lock is
      // needed.
      for (int i = t; i < 128; i += 16) {
        char params[32];
        std::snprintf(params, sizeof params, "%d;A%07d;500", i, i);
        handles[i] = lib().open(params, 0);
      }
    });
  }
  for (auto &t : openers) {
    t.join();
  }
  for (int i = 0; i < 128; ++i) {
    // Which adapter gets which slot depends on thread timing, so only the range is checked: 128
    // slots from 1681 end at 1808.
    EXPECT_GE(handles[i], 1681);
    EXPECT_LE(handles[i], 1808);
  }
  EXPECT_EQ(lib().open("0;A0000000;500", 0), 0);
  std::vector<std::thread> closers;
  for (canalHandle h : handles) {
    // Closing also proves the handles distinct, since a handle given out twice would fail its
    // second close. These channels are not held by channels_, so they must be closed here.
    closers.emplace_back([h] { EXPECT_EQ(lib().close(h), 0); });
  }
  for (auto &t : closers) {
    t.join();
  }
}

} // namespace
