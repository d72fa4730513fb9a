// A queue of canalMsg records between the application's threads and one worker, with its
// lock, its node list, its limit and its events together.
//
// Sides. The receive queue has one producer, the receive worker (appendReceived), and any
// number of consumers, the application's receiving threads (takeHead). The transmit queue
// has any number of producers, the application's sending threads (append), and one
// consumer, the transmit worker (takeHead). count() may be read by anyone at any time.
//
// Events. `arrival` is raised while the message that raises it is still queued, under the
// queue's lock: raised after the release, a consumer could take the message and reset the
// event in between, leaving it set over an empty queue, and a consumer that waits on it
// would then return at once, again and again, until the next message. The take that empties
// the queue resets it, under the lock too; so it is set exactly while a message is queued,
// whatever the consumers do, and a consumer that waits on it never sleeps past a message. `space`
// (transmit queue only) is set after every message the consumer takes, so a sender waiting for room
// wakes.
//
// Lock order: a queue's lock is the innermost lock of the driver; no two queue locks are
// ever held together, and none is held during a transfer or an event wait.
#pragma once

#include <atomic>
#include <cstdint>

#include "canalusb/canal.h"
#include "channel/node_list.h"
#include "platform/event.h"
#include "platform/mutex.h"

namespace canalusb {

inline constexpr uint32_t QUEUE_LIMIT = 500000;

class MessageQueue {
public:
  enum class Kind { Receive, Transmit };
  explicit MessageQueue(Kind kind);
  ~MessageQueue();
  MessageQueue(const MessageQueue &) = delete;
  MessageQueue &operator=(const MessageQueue &) = delete;

  // ---- any thread ----
  // The number of queued messages, read without the lock: an old or a new value, never torn.
  uint32_t count() const NO_THREAD_SAFETY_ANALYSIS {
    return list_.count.load(std::memory_order_acquire);
  }
  // The same, read under the lock.
  uint32_t lockedCount() EXCLUDES(mutex_);
  // Frees every queued message and clears `arrival`.
  void clear() EXCLUDES(mutex_);
  platform::ManualResetEvent &arrival() { return arrival_; }
  platform::ManualResetEvent &space() { return space_; }

  // ---- producer side ----
  // Appends a node the caller allocated (its payload a canalMsg) and raises `arrival`. The
  // caller has made its own limit test. False when the list refused the node, which the
  // caller still owns then.
  bool append(ListNode *node) EXCLUDES(mutex_);
  // The receive worker's: queues the messages in order while the queue holds fewer than
  // QUEUE_LIMIT and memory lasts, and drops the rest, counting them in dropped(). Raises
  // `arrival` per message but wakes sleeping consumers once, at the end, outside the lock.
  // Returns how many were queued.
  uint32_t appendReceived(const canalMsg *messages, uint32_t n) EXCLUDES(mutex_);
  // The messages appendReceived dropped since the queue was made (modulo 2^32, as CANAL's
  // counters run), so that a full queue shows in the channel's overrun count.
  uint32_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

  // ---- consumer side ----
  // Copies the head message into msg and frees it, resetting `arrival` when that emptied the
  // queue (and, on the transmit queue, sets `space`). False, with nothing changed, when the queue
  // is empty.
  bool takeHead(canalMsg *msg) EXCLUDES(mutex_);

  // For tests and inspection: runs f(list, helper) with the lock held.
  template <typename F> auto withLockedList(F &&f) EXCLUDES(mutex_) {
    platform::MutexLock lock(mutex_);
    return f(list_, helper_);
  }

private:
  const Kind kind_;
  platform::Mutex mutex_;
  NodeListHelper helper_;
  NodeList list_ GUARDED_BY(mutex_); // but for its atomic count, which count() reads freely
  platform::ManualResetEvent arrival_{false};
  platform::ManualResetEvent space_{true};
  std::atomic<uint32_t> dropped_{0};
};

} // namespace canalusb
