// The two bulk workers: IN packets into the receive queue, the transmit queue into OUT packets.
#include <chrono>
#include <cstring>
#include <thread>

#include "channel/channel.h"
#include "platform/thread.h"
#include "usb/frame_codec.h"

namespace canalusb {
namespace {

constexpr uint32_t PIPE_TIMEOUT_MS = 500;
constexpr int32_t BAD_COMMAND_LIMIT = 100;
// A transfer that fails well inside its time-out is retried after this pause, so a
// misbehaving adapter cannot make a worker spin.
constexpr auto FAST_FAILURE_THRESHOLD = std::chrono::milliseconds(1);
constexpr auto FAST_FAILURE_PAUSE = std::chrono::milliseconds(1);
// A read that returned sooner than this did not wait for its packet.
constexpr auto READY_AT_ONCE = std::chrono::microseconds(2);
// A worker woken again this soon after it fell asleep is taking a burst piece by piece.
constexpr auto BURST_WAKE = std::chrono::microseconds(200);

void setPipePolicies(Channel &channel, uint8_t pipe) {
  const uint32_t timeout = PIPE_TIMEOUT_MS;
  InterfaceHandle handle = channel.usbDevice.winusbHandle;
  (void)channel.platform->setPipePolicy(handle, pipe, PIPE_POLICY_TRANSFER_TIMEOUT, sizeof timeout,
                                        &timeout);
  (void)channel.platform->setPipePolicy(handle, pipe, PIPE_POLICY_RAW_IO, 0, nullptr);
}

// Counts a failed transfer; true when the adapter is now taken to be gone.
bool countFailure(const UsbResult &result, int32_t &badCommands,
                  std::chrono::steady_clock::time_point startedAt) {
  if (result.error == WIN32_ERROR_BAD_COMMAND) {
    return ++badCommands >= BAD_COMMAND_LIMIT;
  }
  if (std::chrono::steady_clock::now() - startedAt < FAST_FAILURE_THRESHOLD) {
    std::this_thread::sleep_for(FAST_FAILURE_PAUSE);
  }
  return false;
}

void giveUp(Channel &channel, std::atomic<bool> &runFlag) {
  runFlag.store(false);
  channel.deviceAlive.store(false);
  channel.wakeBlockedCalls();
}

// Queues the frames of one packet in order; drops the rest of the packet when the queue is
// full or memory runs out. True when rxEvent went from clear to set on the way.
bool queueFrames(Channel &channel, const uint8_t *packet, uint32_t frames) {
  bool eventRaised = false;
  for (uint32_t k = 0; k < frames; ++k) {
    ListNode *node = newNodeWithPayload(sizeof(canalMsg));
    if (node == nullptr) {
      break;
    }
    const canalMsg message = decodeFrame(packet + k * FRAME_SIZE);
    std::memcpy(node->payload, &message, sizeof message);
    if (channel.rxList.count.load(std::memory_order_acquire) >= QUEUE_LIMIT) {
      freeNode(node);
      break;
    }
    int32_t inserted = 0;
    {
      std::lock_guard<std::mutex> lock(channel.rxMutex);
      inserted = channel.listHelper->insertNode(&channel.rxList, node);
      // Set while the message is still queued: set after the release, a receiver could
      // take the message and reset the event in between, leaving it set over an empty
      // queue, and every blocking receive would then answer 8 at once until the next frame.
      eventRaised = channel.rxEvent.markSet() || eventRaised;
    }
    if (inserted == 0) {
      freeNode(node);
    }
  }
  return eventRaised;
}

// A worker at raised priority woken by a thread in the middle of a burst (a sender, or the
// delivery of packets) preempts that thread and takes the burst one frame or packet per
// wake-up. Yielding once after the wake-up lets the waker finish the burst first. But when
// the waker serves other channels in turn, a yield only moves their workers' wake-ups to
// other processors, which costs more; so a worker yields only while its traffic comes in
// bursts: from being woken again right after falling asleep, until a yield finds nothing
// more ready.
class WakeUpPolicy {
public:
  // Called after a wait that a wake-up ended, with how long the wait lasted; yields while
  // the traffic comes in bursts.
  void yieldAfterWakeUp(std::chrono::steady_clock::duration waited) {
    if (waited < BURST_WAKE) {
      yieldOnWakeUp_ = true;
    }
    yielded_ = yieldOnWakeUp_;
    if (yielded_) {
      platform::yieldToReadyThreads();
    }
  }
  // What the worker found next: whether more than it was woken for was ready.
  void found(bool moreReady) {
    if (yielded_) {
      yieldOnWakeUp_ = moreReady;
      yielded_ = false;
    }
  }

private:
  bool yieldOnWakeUp_ = false;
  bool yielded_ = false;
};

} // namespace

void receiveWorker(void *arg) {
  Channel &channel = *static_cast<Channel *>(arg);
  int32_t badCommands = 0;
  WakeUpPolicy wakeUps;
  setPipePolicies(channel, BULK_IN_PIPE);
  uint8_t RxDataBuf[100];
  while (channel.rxRun.load()) {
    uint32_t Transfered = 0;
    const auto startedAt = std::chrono::steady_clock::now();
    const UsbResult read = channel.platform->readPipe(channel.usbDevice.winusbHandle, BULK_IN_PIPE,
                                                      RxDataBuf, BULK_READ_LENGTH, &Transfered);
    if (!read.ok) {
      if (countFailure(read, badCommands, startedAt)) {
        giveUp(channel, channel.rxRun);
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
    const uint32_t frames = framesInPacket(Transfered);
    // Receivers asleep on rxEvent are woken once per packet, after its last frame: woken
    // per frame, a receiver would preempt this worker after every one of them.
    if (frames != 0 && queueFrames(channel, RxDataBuf, frames)) {
      channel.rxEvent.wakeWaiters();
    }
  }
}

void transmitWorker(void *arg) {
  Channel &channel = *static_cast<Channel *>(arg);
  int32_t badCommands = 0;
  WakeUpPolicy wakeUps;
  setPipePolicies(channel, BULK_OUT_PIPE);
  uint8_t TxDataBuf[100];
  while (channel.txRun.load()) {
    uint32_t count = 0;
    {
      std::lock_guard<std::mutex> lock(channel.txMutex);
      count = channel.txList.count.load(std::memory_order_acquire);
    }
    if (count == 0) {
      const auto waitStart = std::chrono::steady_clock::now();
      if (channel.txEvent.wait(PIPE_TIMEOUT_MS) != platform::WaitResult::Signalled) {
        continue;
      }
      wakeUps.yieldAfterWakeUp(std::chrono::steady_clock::now() - waitStart);
    }
    {
      std::lock_guard<std::mutex> lock(channel.txMutex);
      count = channel.txList.count.load(std::memory_order_acquire);
    }
    wakeUps.found(count > 1);
    if (count == 0) {
      continue;
    }
    const uint32_t wanted = count < MAX_FRAMES_PER_PACKET ? count : MAX_FRAMES_PER_PACKET;
    uint32_t frames = 0;
    while (frames < wanted) {
      canalMsg msg;
      {
        // The head is copied and removed in one hold of the mutex, so a queue emptied by
        // the open sequence meanwhile is never read past its end.
        std::lock_guard<std::mutex> lock(channel.txMutex);
        ListNode *head = channel.txList.head;
        if (head == nullptr) {
          break;
        }
        std::memcpy(&msg, head->payload, sizeof msg);
        channel.listHelper->removeNode(&channel.txList, head);
      }
      encodeFrame(msg, TxDataBuf + frames * FRAME_SIZE);
      ++frames;
      channel.txEvent.reset();
      channel.txSpaceEvent.set();
    }
    if (frames == 0) {
      continue;
    }
    for (;;) {
      uint32_t Transfered = 0;
      const auto startedAt = std::chrono::steady_clock::now();
      const UsbResult written =
          channel.platform->writePipe(channel.usbDevice.winusbHandle, BULK_OUT_PIPE, TxDataBuf,
                                      frames * FRAME_SIZE, &Transfered);
      if (written.ok) {
        break;
      }
      if (countFailure(written, badCommands, startedAt)) {
        giveUp(channel, channel.txRun);
      }
      if (!channel.txRun.load()) {
        break;
      }
    }
  }
}

} // namespace canalusb
