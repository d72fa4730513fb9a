// Arbitrary bulk IN traffic through the receive worker: packets of any length and content,
// reads that fail as a vanished adapter or as a time-out, several per input. The worker runs
// on the fuzzing thread against a platform that plays the input back; afterwards the receive
// queue must hold exactly the frames of the well-formed packets, decoded, in order, and the
// worker must have given up exactly at the 100th vanished-adapter failure.
//
// Input: a sequence of records, each led by one byte c:
//   0x00-0xBF  a packet of c % 65 bytes, taken from the input (cut short where it ends)
//   0xC0-0xFE  c - 0xBF reads in a row failing with WIN32_ERROR_BAD_COMMAND
//   0xFF       one read failing with a time-out (once per input; further ones are skipped)
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "channel/channel.h"
#include "channel/workers.h"
#include "fuzz_support.h"
#include "usb/frame_codec.h"

namespace {

using canalusb::InterfaceHandle;
using canalusb::UsbResult;

constexpr int BAD_COMMAND_LIMIT = 100;
// Other failures make the worker pause a millisecond; one per input keeps runs fast.
constexpr int SLOW_FAILURE_BUDGET = 1;
constexpr uint8_t STALE_BYTE = 0xA5;

using fuzz_support::bigEndian32;
using fuzz_support::interfaceHandle;

// The message a well-formed frame must become, worked out independently of the codec.
canalMsg expectedMessage(const uint8_t *frame) {
  canalMsg m;
  std::memset(&m, 0, sizeof m);
  m.flags = frame[0];
  m.id = bigEndian32(frame + 1) & 0x1FFFFFFFu;
  m.sizeData = frame[5];
  std::memcpy(m.data, frame + 6, 8);
  m.timestamp = bigEndian32(frame + 14);
  return m;
}

// Plays the input back as the adapter's IN pipe and keeps the expected outcome.
class ReplayPlatform final : public canalusb::UsbPlatform {
public:
  ReplayPlatform(const uint8_t *data, size_t size) : data_(data), size_(size) {}

  // The run flag of the worker under test, cleared when the input is used up.
  std::atomic<bool> *runFlag = nullptr;
  std::vector<canalMsg> expected;
  int badCommands = 0;

  UsbResult readPipe(InterfaceHandle handle, uint8_t pipe, uint8_t *buffer, uint32_t length,
                     uint32_t *transferred) override {
    REQUIRE(handle == interfaceHandle() && pipe == canalusb::BULK_IN_PIPE);
    REQUIRE(buffer != nullptr && transferred != nullptr && length == canalusb::BULK_READ_LENGTH);
    // The worker gives up at the 100th failure; it must not read again after that.
    REQUIRE(badCommands < BAD_COMMAND_LIMIT);
    if (burstLeft_ > 0) {
      return failBadCommand();
    }
    while (pos_ < size_) {
      const uint8_t c = data_[pos_++];
      if (c == 0xFF) {
        if (slowFailures_ == SLOW_FAILURE_BUDGET) {
          continue;
        }
        ++slowFailures_;
        return UsbResult::failure(canalusb::WIN32_ERROR_SEM_TIMEOUT);
      }
      if (c >= 0xC0) {
        burstLeft_ = c - 0xBF;
        return failBadCommand();
      }
      return deliver(buffer, length, transferred, c % (canalusb::BULK_READ_LENGTH + 1));
    }
    // Input used up: the channel is being closed. An empty packet ends this read at once.
    runFlag->store(false);
    *transferred = 0;
    return UsbResult::success();
  }

  UsbResult setPipePolicy(InterfaceHandle handle, uint8_t pipe, uint32_t, uint32_t,
                          const void *) override {
    REQUIRE(handle == interfaceHandle() && pipe == canalusb::BULK_IN_PIPE);
    return UsbResult::success();
  }

  // The receive worker uses nothing else.
  uint32_t getInterfaceListSize(uint32_t *) override { std::abort(); }
  uint32_t getInterfaceList(char16_t *, uint32_t) override { std::abort(); }
  uint32_t mapCrToWin32Error(uint32_t, uint32_t) override { std::abort(); }
  UsbResult openDeviceFile(const char16_t *, canalusb::DeviceFileHandle *) override {
    std::abort();
  }
  void closeDeviceFile(canalusb::DeviceFileHandle) override { std::abort(); }
  UsbResult initialize(canalusb::DeviceFileHandle, InterfaceHandle *) override { std::abort(); }
  void free(InterfaceHandle) override { std::abort(); }
  UsbResult controlTransfer(InterfaceHandle, const canalusb::SetupPacket &, uint8_t *, uint32_t,
                            uint32_t *) override {
    std::abort();
  }
  UsbResult writePipe(InterfaceHandle, uint8_t, const uint8_t *, uint32_t, uint32_t *) override {
    std::abort();
  }

private:
  UsbResult failBadCommand() {
    --burstLeft_;
    ++badCommands;
    return UsbResult::failure(canalusb::WIN32_ERROR_BAD_COMMAND);
  }

  UsbResult deliver(uint8_t *buffer, uint32_t length, uint32_t *transferred, size_t wanted) {
    const size_t available = size_ - pos_;
    const size_t n = wanted < available ? wanted : available;
    // Bytes past the packet hold stale values, as a reused buffer would.
    std::memset(buffer, STALE_BYTE, length);
    std::memcpy(buffer, data_ + pos_, n);
    pos_ += n;
    *transferred = static_cast<uint32_t>(n);
    if (n == 18 || n == 36 || n == 54) {
      for (size_t k = 0; k < n; k += canalusb::FRAME_SIZE) {
        expected.push_back(expectedMessage(buffer + k));
      }
    }
    return UsbResult::success();
  }

  const uint8_t *data_;
  size_t size_;
  size_t pos_ = 0;
  int burstLeft_ = 0;
  int slowFailures_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ReplayPlatform platform(data, size);
  canalusb::Channel channel(platform);
  platform.runFlag = &channel.rxRun;
  channel.usbDevice.interfaceHandle = interfaceHandle();
  channel.isOpen.store(true);
  channel.deviceAlive.store(true);
  channel.rxRun.store(true);

  canalusb::receiveWorker(&channel);

  const bool gaveUp = platform.badCommands >= BAD_COMMAND_LIMIT;
  REQUIRE(channel.deviceAlive.load() == !gaveUp);
  REQUIRE(channel.rxRun.load() == false);
  REQUIRE(channel.rxQueue.count() == platform.expected.size());
  channel.rxQueue.withLockedList([&](canalusb::NodeList &list, canalusb::NodeListHelper &) {
    size_t k = 0;
    for (const canalusb::ListNode *node = list.head; node != nullptr; node = node->next) {
      REQUIRE(k < platform.expected.size());
      REQUIRE(std::memcmp(node->payload, &platform.expected[k], sizeof(canalMsg)) == 0);
      ++k;
    }
    REQUIRE(k == platform.expected.size());
  });
  // An event set for every queued frame, so a waiting receiver wakes.
  REQUIRE(platform.expected.empty() ||
          channel.rxQueue.arrival().wait(0) == canalusb::platform::WaitResult::Signalled);
  return 0;
}
