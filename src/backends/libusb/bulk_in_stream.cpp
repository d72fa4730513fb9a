#include "backends/libusb/bulk_in_stream.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "backends/libusb/libusb_errors.h"

namespace canalusb::libusb_backend {

BulkInStream::BulkInStream(EventTurns &turns, libusb_device_handle *handle, uint8_t endpoint)
    : turns_(turns), handle_(handle), endpoint_(endpoint) {}

void LIBUSB_CALL BulkInStream::completed(libusb_transfer *transfer) {
  static_cast<BulkInStream *>(transfer->user_data)->onCompleted(transfer);
}

void BulkInStream::onCompleted(libusb_transfer *transfer) {
  {
    platform::MutexLock lock(mutex_);
    --submitted_;
    if (!stopping_) {
      takeCompletedLocked(transfer);
    }
  }
  // Notified after the lock is let go, so that the woken reader does not block on it again;
  // the count goes last, since stop() lets the stream go once it is 0.
  changed_.notifyAll();
  --inFlight_;
}

void BulkInStream::takeCompletedLocked(libusb_transfer *transfer) {
  switch (transfer->status) {
  case LIBUSB_TRANSFER_COMPLETED: {
    Packet &packet = ring_[(head_ + queued_) % QUEUE_CAPACITY];
    const int length = std::clamp(transfer->actual_length, 0, static_cast<int>(PACKET_CAPACITY));
    packet.length = static_cast<uint32_t>(length);
    packet.offset = 0;
    std::memcpy(packet.bytes, transfer->buffer, packet.length);
    ++queued_;
    if (queueFullLocked()) {
      parked_.push_back(transfer);
    } else {
      submitLocked(transfer);
    }
    break;
  }
  case LIBUSB_TRANSFER_NO_DEVICE:
    gone_ = true;
    parked_.push_back(transfer);
    break;
  case LIBUSB_TRANSFER_STALL:
    stalled_ = true;
    parked_.push_back(transfer);
    break;
  case LIBUSB_TRANSFER_TIMED_OUT: // no time-out is set on these transfers
    submitLocked(transfer);
    break;
  default:
    failed_ = true;
    parked_.push_back(transfer);
    break;
  }
}

void BulkInStream::submitLocked(libusb_transfer *transfer) {
  const int result = libusb_submit_transfer(transfer);
  if (result == LIBUSB_SUCCESS) {
    ++submitted_;
    ++inFlight_;
    return;
  }
  parked_.push_back(transfer);
  if (result == LIBUSB_ERROR_NO_DEVICE) {
    gone_ = true;
  } else {
    failed_ = true;
  }
}

void BulkInStream::resubmitParkedLocked() {
  std::vector<libusb_transfer *> waiting;
  waiting.swap(parked_);
  for (libusb_transfer *transfer : waiting) {
    if (queueFullLocked()) {
      parked_.push_back(transfer);
    } else {
      submitLocked(transfer);
    }
  }
}

UsbResult BulkInStream::startLocked() {
  try {
    ring_.resize(QUEUE_CAPACITY);
    transfers_.reserve(TRANSFER_COUNT);
    parked_.reserve(TRANSFER_COUNT);
  } catch (const std::bad_alloc &) {
    return UsbResult::failure(WIN32_ERROR_NOT_ENOUGH_MEMORY);
  }
  for (int i = 0; i < TRANSFER_COUNT; ++i) {
    libusb_transfer *transfer = libusb_alloc_transfer(0);
    auto *buffer = static_cast<unsigned char *>(std::malloc(PACKET_CAPACITY));
    if (transfer == nullptr || buffer == nullptr) {
      libusb_free_transfer(transfer);
      std::free(buffer);
      break;
    }
    libusb_fill_bulk_transfer(transfer, handle_, endpoint_, buffer, PACKET_CAPACITY, completed,
                              this, 0);
    transfers_.push_back(transfer);
    submitLocked(transfer);
  }
  if (transfers_.empty()) {
    return UsbResult::failure(WIN32_ERROR_NOT_ENOUGH_MEMORY);
  }
  started_ = true;
  return UsbResult::success();
}

UsbResult BulkInStream::read(uint8_t *buffer, uint32_t length, uint32_t timeoutMs,
                             uint32_t *transferred) {
  if (transferred != nullptr) {
    *transferred = 0;
  }
  if (buffer == nullptr && length != 0) {
    return UsbResult::failure(WIN32_ERROR_INVALID_PARAMETER);
  }
  platform::MutexLock lock(mutex_);
  if (stopping_) {
    return UsbResult::failure(WIN32_ERROR_INVALID_HANDLE);
  }
  if (!started_) {
    const UsbResult started = startLocked();
    if (!started.ok) {
      return started;
    }
  }
  EventTurns::Deadline deadline(timeoutMs);
  for (;;) {
    if (queued_ != 0) {
      Packet &packet = ring_[head_];
      const uint32_t count = std::min(length, packet.length - packet.offset);
      if (count != 0) {
        std::memcpy(buffer, packet.bytes + packet.offset, count);
      }
      packet.offset += count;
      if (packet.offset == packet.length) {
        head_ = (head_ + 1) % QUEUE_CAPACITY;
        --queued_;
        if (!parked_.empty() && !gone_ && !stalled_ && !failed_) {
          resubmitParkedLocked();
        }
      }
      if (transferred != nullptr) {
        *transferred = count;
      }
      return UsbResult::success();
    }
    if (gone_) {
      return UsbResult::failure(WIN32_ERROR_BAD_COMMAND);
    }
    if (stalled_) {
      stalled_ = false;
      lock.unlock();
      (void)libusb_clear_halt(handle_, endpoint_);
      lock.lock();
      failed_ = false;
      resubmitParkedLocked();
      return UsbResult::failure(WIN32_ERROR_GEN_FAILURE);
    }
    if (failed_) {
      failed_ = false;
      resubmitParkedLocked();
      return UsbResult::failure(WIN32_ERROR_GEN_FAILURE);
    }
    const uint32_t turnMs = deadline.nextTurn();
    if (turnMs == 0) {
      return UsbResult::failure(WIN32_ERROR_SEM_TIMEOUT);
    }
    (void)awaitChangeLocked(turnMs);
  }
}

bool BulkInStream::awaitChangeLocked(uint32_t sliceMs) {
  const EventTurns::Presence presence(turns_, EventTurns::Rank::Reader);
  if (transfersInRow_ && standAsideInRowLocked(sliceMs)) {
    return readyLocked();
  }
  // The callbacks this turn delivers take the lock, so the turn runs without it.
  mutex_.unlock();
  if (turns_.readerTurn(sliceMs, [this] {
        platform::MutexLock lock(mutex_);
        return readyLocked();
      })) {
    mutex_.lock();
    return readyLocked();
  }
  const uint64_t entriesAtStep = turns_.transferEntries();
  bool waited = false;
  {
    const EventTurns::Aside aside(turns_, &BulkInStream::handOver, this);
    if (!aside.missedHandOver()) {
      mutex_.lock();
      // The hand-over wakes this wait, so the wait may be long.
      if (!readyLocked() && !handedOver_) {
        waitAsideLocked(sliceMs, EventTurns::READER_ASIDE_LONGEST_MS);
      }
      waited = true;
      mutex_.unlock();
    }
  }
  mutex_.lock();
  const bool handedOver = std::exchange(handedOver_, false);
  if (!waited && !readyLocked() && turns_.deviceClosing()) {
    // Stepped aside for a device being closed, which needs the event lock: not a spin.
    waitAsideLocked(sliceMs, EventTurns::READER_ASIDE_FIRST_MS);
  }
  // Handed the events while a transfer waiter is back inside already, or after another came
  // and went: the transfers come in a row, and waking this reader at each of them would cost
  // a switch per transfer. It stands aside with spaced looks until the row is over.
  if (handedOver && !readyLocked() &&
      (turns_.transfersInside() || turns_.transferEntries() != entriesAtStep)) {
    transfersInRow_ = true;
    rowEntries_ = turns_.transferEntries();
  }
  return readyLocked();
}

bool BulkInStream::standAsideInRowLocked(uint32_t sliceMs) {
  const uint64_t entries = turns_.transferEntries();
  const bool inside = turns_.transfersInside();
  if (entries == rowEntries_ && !inside) {
    // No transfer came since the last look and none is inside: the row is over.
    transfersInRow_ = false;
    return false;
  }
  rowEntries_ = entries;
  // Between two transfers of the row, or at its end: the next look tells which, soon.
  waitAsideLocked(sliceMs,
                  inside ? EventTurns::READER_ASIDE_LONGEST_MS : EventTurns::READER_ASIDE_FIRST_MS);
  return true;
}

void BulkInStream::waitAsideLocked(uint32_t sliceMs, uint32_t asideMs) {
  (void)changed_.waitUntil(mutex_,
                           std::chrono::steady_clock::now() +
                               std::chrono::milliseconds(sliceMs < asideMs ? sliceMs : asideMs));
}

void BulkInStream::handOver(void *target) {
  auto *stream = static_cast<BulkInStream *>(target);
  {
    platform::MutexLock lock(stream->mutex_);
    stream->handedOver_ = true;
  }
  stream->changed_.notifyAll();
}

void BulkInStream::stop() {
  platform::MutexLock lock(mutex_);
  if (stopping_) {
    return;
  }
  stopping_ = true;
  changed_.notifyAll();
  for (libusb_transfer *transfer : transfers_) {
    (void)libusb_cancel_transfer(transfer); // not in flight: LIBUSB_ERROR_NOT_FOUND
  }
  lock.unlock();
  // Cancelled transfers come back through event handling: the session's thread does it, and
  // handling events here as well makes the wait independent of it.
  while (inFlight_.load() > 0) {
    timeval wait{0, 10000};
    (void)libusb_handle_events_timeout_completed(turns_.context(), &wait, nullptr);
  }
  lock.lock();
  for (libusb_transfer *transfer : transfers_) {
    std::free(transfer->buffer);
    transfer->buffer = nullptr;
    libusb_free_transfer(transfer);
  }
  transfers_.clear();
  parked_.clear();
}

} // namespace canalusb::libusb_backend
