// libcanalusb.so against adapters the test steers through the firmware's control channel:
// raw IN packets, refused and stalled requests, and the device leaving the host and coming
// back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "bulk_packet.h"
#include "canal_message.h"
#include "canalusb/canalusb_log.h"
#include "channel_handles.h"
#include "eventually.h"
#include "gadget_control.h"
#include "guest_adapters.h"
#include "process_probe.h"

namespace canalusb::qemu {
namespace {

using namespace std::chrono_literals;
using canalusb::testing::bulkFrame;
using canalusb::testing::bulkPacket;
using canalusb::testing::canalMessage;
using canalusb::testing::ChannelHandles;
using canalusb::testing::eventually;
using Clock = std::chrono::steady_clock;

std::string hex(const canalusb::testing::Bytes &bytes) {
  std::string text;
  for (const uint8_t byte : bytes) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", byte);
    text += pair;
  }
  return text;
}

class ControlledAdapter : public ::testing::Test {
protected:
  ChannelHandles channels_{&CanalOpen, &CanalClose};
};

TEST_F(ControlledAdapter, InjectedPacketOfThreeFramesGivesThreeMessagesAsSent) {
  const canalHandle handle = channels_.open(OPEN_FIRST_ADAPTER);
  ASSERT_NE(handle, 0);
  const auto packet =
      bulkPacket({bulkFrame(0, 0x7FF, {1, 2, 3, 4, 5, 6, 7, 8}, 100),
                  bulkFrame(1, 0x1ABCDEF0, {9}, 200), bulkFrame(3, 0x12345678, {}, 0xFFFFFFF0)});
  ASSERT_EQ(gadgetControl(std::string("inject ") + FIRST_SERIAL + " " + hex(packet)), "ok");
  const canalMsg expected[] = {
      canalMessage(CANAL_IDFLAG_STANDARD, 0x7FF, {1, 2, 3, 4, 5, 6, 7, 8}, 100),
      canalMessage(CANAL_IDFLAG_EXTENDED, 0x1ABCDEF0, {9}, 200),
      canalMessage(CANAL_IDFLAG_EXTENDED | CANAL_IDFLAG_RTR, 0x12345678, {}, 0xFFFFFFF0),
  };
  for (const canalMsg &want : expected) {
    canalMsg got{};
    ASSERT_EQ(CanalBlockingReceive(handle, &got, 5000), CANAL_ERROR_SUCCESS);
    EXPECT_EQ(std::memcmp(&got, &want, sizeof want), 0)
        << "id " << std::hex << want.id << ": flags " << got.flags << " id " << got.id << " size "
        << uint32_t{got.sizeData} << " timestamp " << got.timestamp;
  }
}

// How the adapter fails a request: it refuses it (the result read-back answers a code), or
// it stalls it (the transfer itself fails).
enum class Failure { Refused, Stalled };
// The call that meets the failing request.
enum class Call { Open, Query, Close };

struct FailureCase {
  const char *name;
  const char *request; // hex request code
  Call call;
  Failure failure;
};

// The driver's diagnostic log at its most detailed level, which names every failed request
// and how it failed.
class CollectedLog {
public:
  CollectedLog() { canalusbSetLogHandler(&CollectedLog::collect, this, CANALUSB_LOG_DEBUG); }
  ~CollectedLog() { canalusbSetLogHandler(nullptr, nullptr, CANALUSB_LOG_FROM_ENVIRONMENT); }
  CollectedLog(const CollectedLog &) = delete;
  CollectedLog &operator=(const CollectedLog &) = delete;
  std::string text() {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }

private:
  static void collect(int, const char *line, void *context) {
    auto *log = static_cast<CollectedLog *>(context);
    std::lock_guard<std::mutex> lock(log->mutex_);
    log->text_.append(line).append("\n");
  }
  std::mutex mutex_;
  std::string text_;
};

class FailingRequest : public ControlledAdapter, public ::testing::WithParamInterface<FailureCase> {
protected:
  // What the log says of the failed request: the adapter's code, or the transfer's error
  // (ERROR_GEN_FAILURE for a stall).
  static const char *expectedLogText() {
    return GetParam().failure == Failure::Refused ? "adapter answered result 5" : "error 31";
  }

  // The second adapter fails the request, or answers it normally again.
  static std::string failRequest(bool failing) {
    const FailureCase &c = GetParam();
    const std::string target = std::string(SECOND_SERIAL) + " " + c.request;
    if (c.failure == Failure::Refused) {
      return gadgetControl("result " + target + (failing ? " 5" : " 0"));
    }
    return gadgetControl("stall " + target + (failing ? " on" : " off"));
  }
  void TearDown() override { EXPECT_EQ(failRequest(false), "ok"); }
};

// A failed request is answered at once, never waited out: a stall or a refusal ends the
// transfer, so the call returns well before the 5 s control time-out.
constexpr auto FAILED_CALL_LIMIT = 2500ms;

TEST_P(FailingRequest, GivesTheDocumentedAnswerAndRecovers) {
  const FailureCase &c = GetParam();
  canalHandle handle = 0;
  if (c.call != Call::Open) {
    handle = channels_.open(OPEN_SECOND_ADAPTER);
    ASSERT_NE(handle, 0);
  }
  ASSERT_EQ(failRequest(true), "ok");
  CollectedLog log;
  const auto calling = Clock::now();
  switch (c.call) {
  case Call::Open:
    EXPECT_EQ(channels_.open(OPEN_SECOND_ADAPTER), 0);
    break;
  case Call::Query: {
    uint32_t value = 0xCAFE;
    EXPECT_EQ(CanalGetHardwareVersion(handle, &value), CANAL_ERROR_COMMUNICATION);
    EXPECT_EQ(value, 0xCAFEu) << "a failed query leaves the caller's value untouched";
    break;
  }
  case Call::Close:
    EXPECT_EQ(channels_.close(handle), CANAL_ERROR_SUCCESS) << "a close always succeeds";
    break;
  }
  EXPECT_LT(Clock::now() - calling, FAILED_CALL_LIMIT);
  EXPECT_NE(log.text().find(expectedLogText()), std::string::npos) << log.text();
  ASSERT_EQ(failRequest(false), "ok");
  if (c.call == Call::Query) {
    uint32_t value = 0;
    EXPECT_EQ(CanalGetHardwareVersion(handle, &value), CANAL_ERROR_SUCCESS);
  } else {
    EXPECT_NE(channels_.open(OPEN_SECOND_ADAPTER), 0) << "opens once the adapter answers";
  }
}

// Forcing a result on the read-back itself changes nothing, so it is only stalled.
INSTANTIATE_TEST_SUITE_P(
    Requests, FailingRequest,
    ::testing::Values(FailureCase{"ConfigureRefused", "01", Call::Open, Failure::Refused},
                      FailureCase{"ConfigureStalled", "01", Call::Open, Failure::Stalled},
                      FailureCase{"StartRefused", "03", Call::Open, Failure::Refused},
                      FailureCase{"StartStalled", "03", Call::Open, Failure::Stalled},
                      FailureCase{"DeviceIdRefused", "17", Call::Open, Failure::Refused},
                      FailureCase{"DeviceIdStalled", "17", Call::Open, Failure::Stalled},
                      FailureCase{"HardwareVersionRefused", "10", Call::Query, Failure::Refused},
                      FailureCase{"HardwareVersionStalled", "10", Call::Query, Failure::Stalled},
                      FailureCase{"ReadBackStalled", "20", Call::Query, Failure::Stalled},
                      FailureCase{"StopRefused", "04", Call::Close, Failure::Refused},
                      FailureCase{"StopStalled", "04", Call::Close, Failure::Stalled}),
    [](const ::testing::TestParamInfo<FailureCase> &info) { return info.param.name; });

// Threads and descriptors once the driver's own threads have ended after the last close:
// the same for half a second.
reliability::ProcessSnapshot settledSnapshot() {
  reliability::ProcessSnapshot last = reliability::snapshot();
  int unchanged = 0;
  for (int sample = 0; sample < 100 && unchanged < 10; ++sample) {
    std::this_thread::sleep_for(50ms);
    const reliability::ProcessSnapshot now = reliability::snapshot();
    unchanged = now.threads == last.threads && now.openFiles == last.openFiles ? unchanged + 1 : 0;
    last = now;
  }
  return last;
}

// While it lives: frames from one channel every 2 ms, and on the other a receive that waits
// without limit, again and again, until it answers something other than success.
class Traffic {
public:
  Traffic(canalHandle sending, canalHandle receiving) : receiving_(receiving) {
    sender_ = std::thread([this, sending] {
      const canalMsg m = canalMessage(CANAL_IDFLAG_STANDARD, 0x42, {1, 2, 3});
      while (sending_.load()) {
        (void)CanalSend(sending, &m);
        std::this_thread::sleep_for(2ms);
      }
    });
    receiver_ = std::async(std::launch::async, [this] {
      int32_t result = CANAL_ERROR_SUCCESS;
      canalMsg m{};
      while (result == CANAL_ERROR_SUCCESS) {
        result = CanalBlockingReceive(receiving_, &m, 0xFFFFFFFF);
        received_.fetch_add(result == CANAL_ERROR_SUCCESS ? 1 : 0);
        lastAnswer_.store(Clock::now());
      }
      return result;
    });
  }
  // Closing the receiving channel ends a receive still waiting (the test has failed then).
  ~Traffic() {
    stopSending();
    if (receiver_.valid() && receiver_.wait_for(0s) != std::future_status::ready) {
      (void)CanalClose(receiving_);
    }
  }
  void stopSending() {
    sending_.store(false);
    if (sender_.joinable()) {
      sender_.join();
    }
  }
  uint32_t received() const { return received_.load(); }
  // The receive's last answer, once it has come (within limit).
  bool answered(std::chrono::seconds limit, int32_t *result) {
    if (receiver_.wait_for(limit) != std::future_status::ready) {
      return false;
    }
    *result = receiver_.get();
    return true;
  }
  Clock::time_point lastAnswerAt() const { return lastAnswer_.load(); }

private:
  const canalHandle receiving_;
  std::atomic<bool> sending_{true};
  std::atomic<uint32_t> received_{0};
  std::atomic<Clock::time_point> lastAnswer_{Clock::now()};
  std::thread sender_;
  std::future<int32_t> receiver_;
};

TEST_F(ControlledAdapter, UnplugUnderTrafficWakesBlockedCallsAndReplugOpensAgain) {
  // libusb's context, with its descriptors and hotplug thread, lives from the first open on.
  ASSERT_EQ(CanalClose(CanalOpen(OPEN_SECOND_ADAPTER, 0)), CANAL_ERROR_SUCCESS);
  const reliability::ProcessSnapshot before = settledSnapshot();
  const canalHandle staying = channels_.open(OPEN_SECOND_ADAPTER);
  const canalHandle leaving = CanalOpen(OPEN_FIRST_ADAPTER, 0);
  ASSERT_NE(staying, 0);
  ASSERT_NE(leaving, 0);
  const canalMsg m = canalMessage(CANAL_IDFLAG_EXTENDED, 0x1000, {7});
  {
    Traffic traffic(staying, leaving);
    ASSERT_TRUE(eventually([&] { return traffic.received() > 0; }, 10s))
        << "frames reach the adapter that will leave";
    ASSERT_EQ(CanalSend(leaving, &m), CANAL_ERROR_SUCCESS);
    ASSERT_TRUE(eventually([&] { return CanalDataAvailable(staying) > 0; }, 10s))
        << "and come from it";

    const auto unplugged = Clock::now();
    ASSERT_EQ(gadgetControl(std::string("unplug ") + FIRST_SERIAL), "ok");
    int32_t result = -1;
    ASSERT_TRUE(traffic.answered(10s, &result)) << "the blocked receive woke";
    EXPECT_EQ(result, CANAL_ERROR_HARDWARE);
    EXPECT_LT(traffic.lastAnswerAt() - unplugged, 1s);
    EXPECT_EQ(CanalSend(leaving, &m), CANAL_ERROR_HARDWARE);
    uint32_t value = 0;
    EXPECT_EQ(CanalGetFirmwareVersion(leaving, &value), CANAL_ERROR_HARDWARE);
    const auto closing = Clock::now();
    EXPECT_EQ(CanalClose(leaving), CANAL_ERROR_SUCCESS);
    EXPECT_LT(Clock::now() - closing, 2500ms);
    traffic.stopSending();
  }
  EXPECT_EQ(channels_.close(staying), CANAL_ERROR_SUCCESS);
  EXPECT_TRUE(eventually([&] { return reliability::threadCount() == before.threads; }))
      << reliability::threadCount() << " threads, " << before.threads << " before";
  EXPECT_TRUE(eventually([&] { return reliability::openFileCount() == before.openFiles; }))
      << reliability::openFileCount() << " open files, " << before.openFiles << " before";

  ASSERT_EQ(gadgetControl(std::string("replug ") + FIRST_SERIAL), "ok");
  canalHandle back = 0;
  EXPECT_TRUE(eventually([&] { return (back = channels_.open(OPEN_FIRST_ADAPTER)) != 0; }, 10s))
      << "the replugged adapter opens";
  const canalHandle other = channels_.open(OPEN_SECOND_ADAPTER);
  ASSERT_NE(other, 0);
  ASSERT_NE(back, 0);
  ASSERT_EQ(CanalSend(other, &m), CANAL_ERROR_SUCCESS);
  canalMsg got{};
  canalStatus status{};
  const auto receiving = Clock::now();
  ASSERT_EQ(CanalBlockingReceive(back, &got, 5000), CANAL_ERROR_SUCCESS)
      << "after "
      << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - receiving).count()
      << " ms; adapter state " << (CanalGetStatus(back, &status), status.channel_status) << ", "
      << CanalDataAvailable(back) << " frames waiting a moment later";
  EXPECT_EQ(got.id, m.id) << "frames reach the replugged adapter";
}

} // namespace
} // namespace canalusb::qemu
