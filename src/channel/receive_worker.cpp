// The receive worker: IN packets, decoded, into the receive queue.
#include <chrono>

#include "channel/channel.h"
#include "channel/worker_support.h"
#include "channel/workers.h"
#include "platform/diag_log.h"
#include "usb/frame_codec.h"

namespace canalusb {
namespace {

// A read that returned sooner than this, beyond the cost of the clock reading that times it,
// did not wait for its packet.
constexpr auto READY_AT_ONCE = std::chrono::microseconds(2);

// A reader that keeps the queue at its limit makes dropping start and stop with every frame
// it takes; so the drops are reported at most once per this long.
constexpr auto DROP_REPORT_EVERY = std::chrono::seconds(1);

// Frames dropped at the queue's limit are reported when dropping begins and when it ends,
// from the queue's own count of them, at most once per DROP_REPORT_EVERY: a report held back
// is made by the first packet after that, with every frame dropped meanwhile in its count.
class DropReport {
public:
  void frames(const MessageQueue &queue, uint32_t offered, uint32_t queued) {
    if (queued == offered && !attention_) [[likely]] {
      return;
    }
    report(queue, queued < offered);
  }

private:
  void report(const MessageQueue &queue, bool dropping) {
    const auto now = std::chrono::steady_clock::now();
    const bool due = !reportedOnce_ || now - lastReport_ >= DROP_REPORT_EVERY;
    attention_ = true;
    if (dropping) {
      if (!dropping_ && due) {
        CANALUSB_LOG(Info, "receive queue full (%u messages): dropping received frames",
                     QUEUE_LIMIT);
        noteReport(now);
      }
      dropping_ = true;
      return;
    }
    dropping_ = false;
    if (!due) {
      return; // owed: attention_ stays set
    }
    const uint32_t dropped = queue.dropped();
    CANALUSB_LOG(Info, "receive queue has room again: %u frames were dropped",
                 dropped - droppedBefore_);
    droppedBefore_ = dropped;
    noteReport(now);
    attention_ = false;
  }
  void noteReport(std::chrono::steady_clock::time_point now) {
    lastReport_ = now;
    reportedOnce_ = true;
  }

  bool attention_ = false; // dropping, or a report of dropped frames is owed
  bool dropping_ = false;
  bool reportedOnce_ = false;
  uint32_t droppedBefore_ = 0; // the queue's count at the last "room again" report
  std::chrono::steady_clock::time_point lastReport_{};
};

} // namespace

void receiveWorker(void *arg) {
  Channel &channel = *static_cast<Channel *>(arg);
  channel.markWorkerThread();
  FailureCounter failures("receive worker");
  WakeUpPolicy wakeUps;
  DropReport drops;
  WallClockAt arrivalClock;
  const auto readyAtOnce = READY_AT_ONCE + clockReadingCost();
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
    const auto readAt = std::chrono::steady_clock::now();
    const auto readTime = readAt - startedAt;
    if (readTime < readyAtOnce) {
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
    channel.clockOffset.packet(arrivalClock.micros(readAt), messages[frames - 1].timestamp);
    drops.frames(channel.rxQueue, frames, channel.rxQueue.appendReceived(messages, frames));
  }
}

} // namespace canalusb
