#include "backends/libusb/transfer_runner.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "backends/libusb/libusb_session.h"

namespace canalusb::libusb_backend {
namespace {

// How long a waiter sleeps before it checks again whether someone else handles the events.
constexpr uint32_t RECHECK_PERIOD_MS = 100;
constexpr long OWN_EVENT_WAIT_US = 10000;

// One transfer's completion: a futex word that the callback sets and the waiter sleeps on.
// The waiter's sleeps are relative, so a transfer that completes inside the first one costs
// no clock reading, and the callback wakes the waiter with one system call and no lock for
// the woken thread to contend for. That call is the callback's last act and only names the
// word's address, so the waiter may return, and the word go, as soon as it sees it set.
class CompletionFlag {
public:
  void set() {
    if (state_.exchange(FINISHED, std::memory_order_acq_rel) == SLEEPING) {
      (void)::syscall(SYS_futex, &state_, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
    }
  }
  bool isSet() const { return state_.load(std::memory_order_acquire) == FINISHED; }
  // Sleeps until the flag is set, at most timeoutMs (also less: woken early by a signal).
  // True when the sleep ran out its time.
  bool sleepFor(uint32_t timeoutMs) {
    int expected = PENDING;
    if (!state_.compare_exchange_strong(expected, SLEEPING, std::memory_order_acq_rel) &&
        expected != SLEEPING) {
      return false; // set meanwhile
    }
    timespec relative{static_cast<time_t>(timeoutMs / 1000),
                      static_cast<long>(timeoutMs % 1000) * 1000000L};
    return ::syscall(SYS_futex, &state_, FUTEX_WAIT_PRIVATE, SLEEPING, &relative, nullptr, 0) !=
               0 &&
           errno == ETIMEDOUT;
  }

private:
  static constexpr int PENDING = 0;
  static constexpr int SLEEPING = 1;
  static constexpr int FINISHED = 2;
  static_assert(std::atomic<int>::is_always_lock_free && sizeof(std::atomic<int>) == sizeof(int));
  std::atomic<int> state_{PENDING};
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
// on the time-out. The clock is read only once the first sleep is over without completion.
bool awaitCompletion(LibusbSession &session, CompletionFlag &completion, uint32_t timeoutMs) {
  const bool limited = timeoutMs != 0;
  uint32_t sliceMs = limited && timeoutMs < RECHECK_PERIOD_MS ? timeoutMs : RECHECK_PERIOD_MS;
  std::chrono::steady_clock::time_point deadline{};
  bool first = true;
  for (;;) {
    bool sleptOut = false;
    if (session.handlesEvents()) {
      sleptOut = completion.sleepFor(sliceMs);
    } else {
      timeval wait{0, OWN_EVENT_WAIT_US};
      (void)libusb_handle_events_timeout_completed(session.context(), &wait, nullptr);
    }
    if (completion.isSet()) {
      return true;
    }
    if (!limited) {
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    if (first) {
      deadline = now + std::chrono::milliseconds(timeoutMs - (sleptOut ? sliceMs : 0));
      first = false;
    }
    if (now >= deadline) {
      return false;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    sliceMs = left < RECHECK_PERIOD_MS ? static_cast<uint32_t>(left) : RECHECK_PERIOD_MS;
  }
}

// The transfer carries no libusb time-out (which would arm and disarm libusb's timer, two
// system calls per transfer): the waiter keeps the time and cancels the transfer when it is
// up, which is what libusb's own time-out does.
int run(LibusbSession &session, libusb_transfer *transfer, unsigned timeoutMs) {
  CompletionFlag completion;
  transfer->callback = onFinished;
  transfer->user_data = &completion;
  transfer->timeout = 0;
  const int submitted = libusb_submit_transfer(transfer);
  if (submitted != LIBUSB_SUCCESS) {
    return submitted;
  }
  if (awaitCompletion(session, completion, timeoutMs)) {
    return errorOf(transfer->status);
  }
  // Not found when it completed meanwhile; either way the callback still comes.
  (void)libusb_cancel_transfer(transfer);
  (void)awaitCompletion(session, completion, 0);
  return transfer->status == LIBUSB_TRANSFER_CANCELLED ? LIBUSB_ERROR_TIMEOUT
                                                       : errorOf(transfer->status);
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
  libusb_fill_control_transfer(transfer.get(), handle, buffer.get(), nullptr, nullptr, 0);
  const int result = run(session, transfer.get(), timeoutMs);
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
  libusb_fill_bulk_transfer(transfer.get(), handle, endpoint, data, length, nullptr, nullptr, 0);
  const int result = run(session, transfer.get(), timeoutMs);
  *transferred = transfer->actual_length < 0 ? 0 : transfer->actual_length;
  return result;
}

} // namespace canalusb::libusb_backend
