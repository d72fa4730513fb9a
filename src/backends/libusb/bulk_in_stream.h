// The IN side of the adapter's bulk pipe: several transfers kept submitted so that the
// adapter's FIFO is drained without gaps, and a queue of the packets they brought in.
//
// The transfers are submitted on the first read, so nothing is taken from the adapter before
// someone reads. Packets are handed out in arrival order; a reader that asks for fewer bytes
// than a packet holds gets the rest on its next read. When the queue is full the transfers
// wait, and the adapter keeps the data. A reader that finds the queue empty handles the
// context's events itself while it waits, unless a transfer waiter does (event_turns.h).
#pragma once

#include <libusb.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

#include "backends/libusb/event_turns.h"
#include "platform/mutex.h"
#include "usb/usb_platform.h"

namespace canalusb::libusb_backend {

class BulkInStream {
public:
  static constexpr int TRANSFER_COUNT = 6;
  static constexpr uint32_t PACKET_CAPACITY = 64;
  static constexpr size_t QUEUE_CAPACITY = 256;

  BulkInStream(EventTurns &turns, libusb_device_handle *handle, uint8_t endpoint);
  BulkInStream(const BulkInStream &) = delete;
  BulkInStream &operator=(const BulkInStream &) = delete;
  ~BulkInStream() { stop(); }

  // Up to length bytes of the next packet, waiting timeoutMs (0: without limit; up to a first
  // turn more, see EventTurns::Deadline).
  // Fails with ERROR_BAD_COMMAND once the device is gone and the queue is empty, with
  // ERROR_SEM_TIMEOUT when nothing arrived in time, and with ERROR_GEN_FAILURE (worth a retry)
  // after a stall, which it clears, or a transfer error.
  UsbResult read(uint8_t *buffer, uint32_t length, uint32_t timeoutMs, uint32_t *transferred);

  // Cancels the submitted transfers and waits until libusb has handed all of them back.
  void stop();

private:
  struct Packet {
    uint32_t length = 0;
    uint32_t offset = 0; // bytes already handed out
    uint8_t bytes[PACKET_CAPACITY] = {};
  };

  static void LIBUSB_CALL completed(libusb_transfer *transfer);
  void onCompleted(libusb_transfer *transfer);
  void takeCompletedLocked(libusb_transfer *transfer) REQUIRES(mutex_);
  UsbResult startLocked() REQUIRES(mutex_);
  void submitLocked(libusb_transfer *transfer) REQUIRES(mutex_);
  void resubmitParkedLocked() REQUIRES(mutex_);
  // Something for read to return: a packet, or a state it reports.
  bool readyLocked() const REQUIRES(mutex_) { return queued_ != 0 || gone_ || stalled_ || failed_; }
  // Waits at most sliceMs for the queue to change, handling the events when it is this
  // reader's turn. True when something is ready.
  bool awaitChangeLocked(uint32_t sliceMs) REQUIRES(mutex_);
  // While transfers come in a row: stands aside for a spaced look and returns true, or
  // returns false when the row is over.
  bool standAsideInRowLocked(uint32_t sliceMs) REQUIRES(mutex_);
  // Sleeps on the stream, standing aside, for at most asideMs (and sliceMs).
  void waitAsideLocked(uint32_t sliceMs, uint32_t asideMs) REQUIRES(mutex_);
  // The last transfer waiter leaving, while this stream's reader stands aside.
  static void handOver(void *target);
  // Every submitted transfer has its place in the queue kept, so that one completing while
  // the queue fills cannot overwrite a packet not yet read.
  bool queueFullLocked() const REQUIRES(mutex_) { return queued_ + submitted_ >= QUEUE_CAPACITY; }

  EventTurns &turns_;
  libusb_device_handle *handle_;
  uint8_t endpoint_;

  // Taken by readers and by libusb's completion callbacks (on whichever thread handles the
  // events, see event_turns.h); never held across a libusb call that waits.
  platform::Mutex mutex_;
  platform::ConditionVariable changed_;
  std::vector<Packet> ring_ GUARDED_BY(mutex_); // QUEUE_CAPACITY packets once started
  size_t head_ GUARDED_BY(mutex_) = 0;
  size_t queued_ GUARDED_BY(mutex_) = 0;
  std::vector<libusb_transfer *> transfers_ GUARDED_BY(mutex_); // every transfer allocated
  std::vector<libusb_transfer *> parked_ GUARDED_BY(mutex_);    // completed, not submitted again
  size_t submitted_ GUARDED_BY(mutex_) = 0;                     // not completed yet
  std::atomic<int> inFlight_{0}; // submitted_, and the callbacks still running
  bool started_ GUARDED_BY(mutex_) = false;
  bool stopping_ GUARDED_BY(mutex_) = false;
  bool gone_ GUARDED_BY(mutex_) = false;
  bool stalled_ GUARDED_BY(mutex_) = false;
  bool failed_ GUARDED_BY(mutex_) = false;
  bool handedOver_ GUARDED_BY(mutex_) = false;     // set by handOver, taken by the reader
  bool transfersInRow_ GUARDED_BY(mutex_) = false; // see awaitChangeLocked
  uint64_t rowEntries_ GUARDED_BY(mutex_) = 0;     // the transfer entries at the last look
};

} // namespace canalusb::libusb_backend
