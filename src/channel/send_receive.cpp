// The send and receive operations over the two queues, and their events.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "channel/channel.h"
#include "channel/node_list.h"

namespace canalusb {
namespace {

// Longest single wait of a blocking receive: the channel's state is looked at again after
// each, so a close that races the wait can never leave a caller blocked.
constexpr auto WAIT_SLICE = std::chrono::milliseconds(500);
constexpr uint32_t BLOCKING_SEND_CAP_MS = 500;

// A new node carrying a copy of the caller's whole record; null when out of memory.
ListNode *copyIntoNode(const canalMsg *msg) {
  ListNode *node = newNodeWithPayload(sizeof(canalMsg));
  if (node != nullptr) {
    std::memcpy(node->payload, msg, sizeof(canalMsg));
  }
  return node;
}

// Appends the node to the transmit queue, which tells the transmit worker.
int32_t queueForTransmit(MessageQueue &queue, ListNode *node) {
  if (!queue.append(node)) {
    freeNode(node);
    return CANAL_ERROR_MEMORY;
  }
  return CANAL_ERROR_SUCCESS;
}

} // namespace

int32_t Channel::send(const canalMsg *msg) {
  if (msg == nullptr) {
    return CANAL_ERROR_PARAMETER;
  }
  if (const int32_t gate = gateAdapter(); gate != CANAL_ERROR_SUCCESS) {
    return gate;
  }
  if (txQueue.lockedCount() >= QUEUE_LIMIT) {
    return CANAL_ERROR_FIFO_FULL;
  }
  ListNode *node = copyIntoNode(msg);
  if (node == nullptr) {
    return CANAL_ERROR_MEMORY;
  }
  return queueForTransmit(txQueue, node);
}

int32_t Channel::blockingSend(const canalMsg *msg, uint32_t timeout) {
  if (msg == nullptr) {
    return CANAL_ERROR_PARAMETER;
  }
  if (const int32_t gate = gateAdapter(); gate != CANAL_ERROR_SUCCESS) {
    return gate;
  }
  if (timeout > BLOCKING_SEND_CAP_MS) {
    timeout = BLOCKING_SEND_CAP_MS;
  }
  if (txQueue.lockedCount() >= QUEUE_LIMIT) {
    txQueue.space().reset();
    const platform::WaitResult waited = txQueue.space().wait(timeout);
    if (waited == platform::WaitResult::TimedOut) {
      return CANAL_ERROR_TIMEOUT;
    }
    if (waited == platform::WaitResult::Abandoned) {
      return CANAL_ERROR_GENERIC;
    }
    // A close or a lost adapter also wakes this wait.
    if (const int32_t gate = gateAdapter(); gate != CANAL_ERROR_SUCCESS) {
      return gate;
    }
  }
  ListNode *node = copyIntoNode(msg);
  if (node == nullptr) {
    return CANAL_ERROR_MEMORY;
  }
  if (txQueue.lockedCount() >= QUEUE_LIMIT) {
    freeNode(node);
    return CANAL_ERROR_FIFO_FULL;
  }
  return queueForTransmit(txQueue, node);
}

int32_t Channel::receive(canalMsg *msg) {
  if (msg == nullptr) {
    return CANAL_ERROR_PARAMETER;
  }
  if (const int32_t gate = gateAdapter(); gate != CANAL_ERROR_SUCCESS) {
    return gate;
  }
  if (rxQueue.count() == 0) {
    return CANAL_ERROR_FIFO_EMPTY;
  }
  if (!rxRun.load()) {
    return CANAL_ERROR_HARDWARE;
  }
  // False when another receiver took the last message first.
  if (!rxQueue.takeHead(msg)) {
    return CANAL_ERROR_FIFO_EMPTY;
  }
  return CANAL_ERROR_SUCCESS;
}

int32_t Channel::blockingReceive(canalMsg *msg, uint32_t timeout) {
  if (msg == nullptr) {
    return CANAL_ERROR_PARAMETER;
  }
  if (const int32_t gate = gateAdapter(); gate != CANAL_ERROR_SUCCESS) {
    return gate;
  }
  if (!rxRun.load()) {
    return CANAL_ERROR_HARDWARE;
  }
  // The common case, without reading the clock: a message waits.
  if (rxQueue.takeHead(msg)) {
    return CANAL_ERROR_SUCCESS;
  }
  // One reading of the clock per wait: a slice's end is counted from the reading before it,
  // or from the end of the slice before it when that one ran out.
  const bool forever = (timeout == platform::INFINITE_WAIT);
  auto now = std::chrono::steady_clock::now();
  const auto deadline = now + std::chrono::milliseconds(timeout);
  // The queue is looked at after every wait: `arrival` is set while it holds a message, so a
  // message that another receiver leaves behind, or takes first, never goes unseen.
  while (true) {
    if (!forever && now >= deadline) {
      // Set over an empty queue: a message came but another receiver took it.
      return rxQueue.arrival().isSet() ? CANAL_ERROR_FIFO_EMPTY : CANAL_ERROR_TIMEOUT;
    }
    const auto sliceEnd = forever ? now + WAIT_SLICE : std::min(deadline, now + WAIT_SLICE);
    const platform::WaitResult waited = rxQueue.arrival().waitUntil(sliceEnd);
    // A close or a lost adapter also wakes this wait.
    if (const int32_t gate = gateAdapter(); gate != CANAL_ERROR_SUCCESS) {
      return gate;
    }
    if (waited == platform::WaitResult::Abandoned || waited == platform::WaitResult::Failed) {
      return CANAL_ERROR_GENERIC;
    }
    if (rxQueue.takeHead(msg)) {
      return CANAL_ERROR_SUCCESS;
    }
    now = waited == platform::WaitResult::TimedOut ? sliceEnd : std::chrono::steady_clock::now();
  }
}

uint32_t Channel::dataAvailable() {
  if (!isOpen.load() || !deviceAlive.load()) {
    return 0;
  }
  return rxQueue.count();
}

} // namespace canalusb
