#include "channel/message_queue.h"

#include <cstring>

namespace canalusb {

MessageQueue::MessageQueue(Kind kind) : kind_(kind) {
  helper_.initList(&list_, 0);
}

MessageQueue::~MessageQueue() {
  clear();
}

uint32_t MessageQueue::lockedCount() {
  platform::MutexLock lock(mutex_);
  return list_.count.load(std::memory_order_acquire);
}

void MessageQueue::clear() {
  platform::MutexLock lock(mutex_);
  helper_.removeAll(&list_);
  // Left set over the emptied queue, the event would end the next consumer's wait at once
  // with nothing to take: a blocking receive right after an open would answer 8 instead of
  // waiting for the first frame.
  arrival_.reset();
}

bool MessageQueue::append(ListNode *node) {
  bool raised = false;
  {
    platform::MutexLock lock(mutex_);
    if (helper_.insertNode(&list_, node) == 0) {
      return false;
    }
    raised = arrival_.markSet();
  }
  if (raised) {
    arrival_.wakeWaiters();
  }
  return true;
}

uint32_t MessageQueue::appendReceived(const canalMsg *messages, uint32_t n) {
  bool raised = false;
  uint32_t queued = 0;
  for (; queued < n; ++queued) {
    if (count() >= QUEUE_LIMIT) {
      break;
    }
    ListNode *node = newNodeWithPayload(sizeof(canalMsg));
    if (node == nullptr) {
      break;
    }
    std::memcpy(node->payload, &messages[queued], sizeof(canalMsg));
    platform::MutexLock lock(mutex_);
    if (helper_.insertNode(&list_, node) == 0) {
      freeNode(node);
      break;
    }
    raised = arrival_.markSet() || raised;
  }
  if (queued < n) {
    dropped_.fetch_add(n - queued, std::memory_order_relaxed);
  }
  // Woken per message, a consumer would preempt the worker after every one of them.
  if (raised) {
    arrival_.wakeWaiters();
  }
  return queued;
}

bool MessageQueue::takeHead(canalMsg *msg) {
  {
    // The head is copied and removed in one hold of the lock, so a queue emptied meanwhile
    // by another consumer or by clear() is never read past its end.
    platform::MutexLock lock(mutex_);
    ListNode *head = list_.head;
    if (head == nullptr) {
      return false;
    }
    std::memcpy(msg, head->payload, sizeof(canalMsg));
    helper_.removeNode(&list_, head);
    // Cleared under the lock and only by the take that empties the queue, so the event is
    // set exactly while a message is queued: cleared after the release, it could wipe out
    // the raise of messages the producer appended meanwhile, and a consumer blocked on it
    // would sleep over them.
    if (list_.head == nullptr) {
      arrival_.reset();
    }
  }
  if (kind_ == Kind::Transmit) {
    space_.set();
  }
  return true;
}

} // namespace canalusb
