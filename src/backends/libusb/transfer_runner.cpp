#include "backends/libusb/transfer_runner.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "backends/libusb/event_turns.h"

namespace canalusb::libusb_backend {
namespace {

// One transfer's completion, set by its callback on whichever thread handles the events; the
// waiter is that thread, or one that the handling thread's end of round wakes. Setting it is
// the callback's last act, so the waiter may return, and the flag go, as soon as it sees it.
class CompletionFlag {
public:
  void set() { finished_.store(true, std::memory_order_release); }
  bool isSet() const { return finished_.load(std::memory_order_acquire); }

private:
  std::atomic<bool> finished_{false};
};

void LIBUSB_CALL onFinished(libusb_transfer *transfer) {
  static_cast<CompletionFlag *>(transfer->user_data)->set();
}

int errorOf(libusb_transfer_status status) {
  switch (status) {
  case LIBUSB_TRANSFER_COMPLETED:
    return LIBUSB_SUCCESS;
  case LIBUSB_TRANSFER_TIMED_OUT:
    return LIBUSB_ERROR_TIMEOUT;
  case LIBUSB_TRANSFER_STALL:
    return LIBUSB_ERROR_PIPE;
  case LIBUSB_TRANSFER_NO_DEVICE:
    return LIBUSB_ERROR_NO_DEVICE;
  case LIBUSB_TRANSFER_OVERFLOW:
    return LIBUSB_ERROR_OVERFLOW;
  default:
    return LIBUSB_ERROR_IO;
  }
}

// Waits until the transfer's callback has run or timeoutMs passed (0: without limit); false
// on the time-out, which may come up to a first turn late. The waiting thread handles the
// events itself unless another does.
bool awaitCompletion(EventTurns &turns, CompletionFlag &completion, uint32_t timeoutMs) {
  const EventTurns::Presence presence(turns, EventTurns::Rank::Transfer);
  const auto done = [&completion] { return completion.isSet(); };
  EventTurns::Deadline deadline(timeoutMs);
  while (!done()) {
    const uint32_t turnMs = deadline.nextTurn();
    if (turnMs == 0) {
      return false;
    }
    turns.transferTurn(turnMs, done);
  }
  return true;
}

// The transfer carries no libusb time-out (which would arm and disarm libusb's timer, two
// system calls per transfer): the waiter keeps the time and cancels the transfer when it is
// up, which is what libusb's own time-out does.
int run(EventTurns &turns, libusb_transfer *transfer, unsigned timeoutMs) {
  CompletionFlag completion;
  transfer->callback = onFinished;
  transfer->user_data = &completion;
  transfer->timeout = 0;
  const int submitted = libusb_submit_transfer(transfer);
  if (submitted != LIBUSB_SUCCESS) {
    return submitted;
  }
  if (awaitCompletion(turns, completion, timeoutMs)) {
    return errorOf(transfer->status);
  }
  // Not found when it completed meanwhile; either way the callback still comes.
  (void)libusb_cancel_transfer(transfer);
  (void)awaitCompletion(turns, completion, 0);
  return transfer->status == LIBUSB_TRANSFER_CANCELLED ? LIBUSB_ERROR_TIMEOUT
                                                       : errorOf(transfer->status);
}

struct TransferDeleter {
  void operator()(libusb_transfer *transfer) const { libusb_free_transfer(transfer); }
};

} // namespace

int runControlTransfer(EventTurns &turns, libusb_device_handle *handle, uint8_t requestType,
                       uint8_t request, uint16_t value, uint16_t index, uint8_t *data,
                       uint16_t length, unsigned timeoutMs) {
  const std::unique_ptr<libusb_transfer, TransferDeleter> transfer(libusb_alloc_transfer(0));
  const std::unique_ptr<uint8_t[]> buffer(new (std::nothrow)
                                              uint8_t[LIBUSB_CONTROL_SETUP_SIZE + length]());
  if (!transfer || !buffer) {
    return LIBUSB_ERROR_NO_MEM;
  }
  libusb_fill_control_setup(buffer.get(), requestType, request, value, index, length);
  const bool toDevice = (requestType & LIBUSB_ENDPOINT_IN) == 0;
  if (toDevice && length != 0) {
    std::memcpy(buffer.get() + LIBUSB_CONTROL_SETUP_SIZE, data, length);
  }
  libusb_fill_control_transfer(transfer.get(), handle, buffer.get(), nullptr, nullptr, 0);
  const int result = run(turns, transfer.get(), timeoutMs);
  if (result != LIBUSB_SUCCESS) {
    return result;
  }
  const int moved = transfer->actual_length < 0 ? 0 : transfer->actual_length;
  if (!toDevice && moved != 0) {
    std::memcpy(data, libusb_control_transfer_get_data(transfer.get()),
                static_cast<size_t>(moved < length ? moved : length));
  }
  return moved;
}

int runBulkTransfer(EventTurns &turns, libusb_device_handle *handle, uint8_t endpoint,
                    uint8_t *data, int length, int *transferred, unsigned timeoutMs) {
  *transferred = 0;
  const std::unique_ptr<libusb_transfer, TransferDeleter> transfer(libusb_alloc_transfer(0));
  if (!transfer) {
    return LIBUSB_ERROR_NO_MEM;
  }
  libusb_fill_bulk_transfer(transfer.get(), handle, endpoint, data, length, nullptr, nullptr, 0);
  const int result = run(turns, transfer.get(), timeoutMs);
  *transferred = transfer->actual_length < 0 ? 0 : transfer->actual_length;
  return result;
}

} // namespace canalusb::libusb_backend
