// The receive worker: IN packets, decoded, into the receive queue.
#include <chrono>

#include "channel/channel.h"
#include "channel/worker_support.h"
#include "channel/workers.h"
#include "platform/diag_log.h"
#include "usb/frame_codec.h"

namespace canalusb {
namespace {

// A read that returned sooner than this did not wait for its packet.
constexpr auto READY_AT_ONCE = std::chrono::microseconds(2);

// Frames dropped at the queue's limit are reported when dropping begins and when it ends,
// from the queue's own count of them.
class DropReport {
public:
  void frames(const MessageQueue &queue, uint32_t offered, uint32_t queued) {
    if (queued < offered) {
      if (!dropping_) {
        dropping_ = true;
        droppedBefore_ = queue.dropped() - (offered - queued);
        CANALUSB_LOG(Info, "receive queue full (%u messages): dropping received frames",
                     QUEUE_LIMIT);
      }
    } else if (dropping_) {
      dropping_ = false;
      CANALUSB_LOG(Info, "receive queue has room again: %u frames were dropped",
                   queue.dropped() - droppedBefore_);
    }
  }

private:
  bool dropping_ = false;
  uint32_t droppedBefore_ = 0;
};

} // namespace

void receiveWorker(void *arg) {
  Channel &channel = *static_cast<Channel *>(arg);
  FailureCounter failures("receive worker");
  WakeUpPolicy wakeUps;
  DropReport drops;
  setPipePolicies(channel, BULK_IN_PIPE);
  uint8_t rxDataBuf[100];
  canalMsg messages[MAX_FRAMES_PER_PACKET];
  while (channel.rxRun.load()) {
    uint32_t transferred = 0;
    const auto startedAt = std::chrono::steady_clock::now();
    const UsbResult read = channel.platform->readPipe(
        channel.usbDevice.interfaceHandle, BULK_IN_PIPE, rxDataBuf, BULK_READ_LENGTH, &transferred);
    if (!read.ok) {
      if (failures.count(read, startedAt)) {
        giveUp(channel, channel.rxRun, "receive worker");
      }
      continue;
    }
    const auto readTime = std::chrono::steady_clock::now() - startedAt;
    if (readTime < READY_AT_ONCE) {
      wakeUps.found(true);
    } else {
      wakeUps.found(false);
      wakeUps.yieldAfterWakeUp(readTime);
    }
    const uint32_t frames = framesInPacket(transferred);
    if (frames == 0) {
      continue;
    }
    for (uint32_t k = 0; k < frames; ++k) {
      messages[k] = decodeFrame(rxDataBuf + k * FRAME_SIZE);
    }
    // Before the frames are queued, so that whoever reads one finds its packet counted.
    channel.clockOffset.packet(wallClockMicros(), messages[frames - 1].timestamp);
    drops.frames(channel.rxQueue, frames, channel.rxQueue.appendReceived(messages, frames));
  }
}

} // namespace canalusb
