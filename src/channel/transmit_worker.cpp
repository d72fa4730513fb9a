// The transmit worker: the transmit queue, encoded, into OUT packets of up to three frames.
#include <chrono>

#include "channel/channel.h"
#include "channel/worker_support.h"
#include "channel/workers.h"
#include "usb/frame_codec.h"

namespace canalusb {
namespace {

// Waits until the queue holds a message or the wait times out; the count then, 0 when
// nothing arrived.
uint32_t waitForMessages(MessageQueue &queue, WakeUpPolicy &wakeUps) {
  uint32_t count = queue.lockedCount();
  if (count != 0) {
    return count;
  }
  const auto waitStart = std::chrono::steady_clock::now();
  if (queue.arrival().wait(PIPE_TIMEOUT_MS) != platform::WaitResult::Signalled) {
    return 0;
  }
  wakeUps.yieldAfterWakeUp(std::chrono::steady_clock::now() - waitStart);
  count = queue.lockedCount();
  if (count == 0) {
    // Set with nothing queued (the close wakes the worker so): cleared here, so a stale
    // event can never make the next waits return at once.
    queue.arrival().reset();
    count = queue.lockedCount();
  }
  return count;
}

} // namespace

void transmitWorker(void *arg) {
  Channel &channel = *static_cast<Channel *>(arg);
  channel.markWorkerThread();
  FailureCounter failures("transmit worker");
  WakeUpPolicy wakeUps;
  setPipePolicies(channel, BULK_OUT_PIPE);
  uint8_t txDataBuf[100];
  while (channel.txRun.load()) {
    const uint32_t count = waitForMessages(channel.txQueue, wakeUps);
    wakeUps.found(count > 1);
    if (count == 0) {
      continue;
    }
    // Each message leaves the queue before the packet that carries it is written.
    const uint32_t wanted = count < MAX_FRAMES_PER_PACKET ? count : MAX_FRAMES_PER_PACKET;
    uint32_t frames = 0;
    canalMsg msg;
    while (frames < wanted && channel.txQueue.takeHead(&msg)) {
      encodeFrame(msg, txDataBuf + frames * FRAME_SIZE);
      ++frames;
    }
    if (frames == 0) {
      continue;
    }
    for (;;) {
      uint32_t transferred = 0;
      const auto startedAt = std::chrono::steady_clock::now();
      const UsbResult written =
          channel.platform->writePipe(channel.usbDevice.interfaceHandle, BULK_OUT_PIPE, txDataBuf,
                                      frames * FRAME_SIZE, &transferred);
      if (written.ok) {
        break;
      }
      if (failures.count(written, startedAt)) {
        giveUp(channel, channel.txRun, "transmit worker");
      }
      if (!channel.txRun.load()) {
        break;
      }
    }
  }
}

} // namespace canalusb
