#include "backends/libusb/transfer_runner.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "backends/libusb/libusb_session.h"
#include "platform/mutex.h"

namespace canalusb::libusb_backend {
namespace {

// How long a waiter sleeps before it checks again whether someone else handles the events.
constexpr auto RECHECK_PERIOD = std::chrono::milliseconds(100);
constexpr long OWN_EVENT_WAIT_US = 10000;

struct Completion {
  platform::Mutex mutex;
  platform::ConditionVariable signalled;
  bool finished GUARDED_BY(mutex) = false;
};

void LIBUSB_CALL onFinished(libusb_transfer *transfer) {
  auto *completion = static_cast<Completion *>(transfer->user_data);
  // Signalled under the lock: the waiter, and with it the completion, cannot go before.
  platform::MutexLock lock(completion->mutex);
  completion->finished = true;
  completion->signalled.notifyAll();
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

int run(LibusbSession &session, libusb_transfer *transfer) {
  Completion completion;
  transfer->callback = onFinished;
  transfer->user_data = &completion;
  const int submitted = libusb_submit_transfer(transfer);
  if (submitted != LIBUSB_SUCCESS) {
    return submitted;
  }
  platform::MutexLock lock(completion.mutex);
  while (!completion.finished) {
    if (session.handlesEvents()) {
      (void)completion.signalled.waitUntil(completion.mutex,
                                           std::chrono::steady_clock::now() + RECHECK_PERIOD);
      continue;
    }
    lock.unlock();
    timeval wait{0, OWN_EVENT_WAIT_US};
    (void)libusb_handle_events_timeout_completed(session.context(), &wait, nullptr);
    lock.lock();
  }
  return errorOf(transfer->status);
}

struct TransferDeleter {
  void operator()(libusb_transfer *transfer) const { libusb_free_transfer(transfer); }
};

} // namespace

int runControlTransfer(LibusbSession &session, libusb_device_handle *handle, uint8_t requestType,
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
  libusb_fill_control_transfer(transfer.get(), handle, buffer.get(), nullptr, nullptr, timeoutMs);
  const int result = run(session, transfer.get());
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

int runBulkTransfer(LibusbSession &session, libusb_device_handle *handle, uint8_t endpoint,
                    uint8_t *data, int length, int *transferred, unsigned timeoutMs) {
  *transferred = 0;
  const std::unique_ptr<libusb_transfer, TransferDeleter> transfer(libusb_alloc_transfer(0));
  if (!transfer) {
    return LIBUSB_ERROR_NO_MEM;
  }
  libusb_fill_bulk_transfer(transfer.get(), handle, endpoint, data, length, nullptr, nullptr,
                            timeoutMs);
  const int result = run(session, transfer.get());
  *transferred = transfer->actual_length < 0 ? 0 : transfer->actual_length;
  return result;
}

} // namespace canalusb::libusb_backend
