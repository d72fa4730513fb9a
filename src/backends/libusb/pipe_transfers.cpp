/*
 * Carries out control and bulk transfers on an adapter's interface and turns libusb's results into
 * Win32 error codes. Control and OUT transfers run on the calling thread through the transfer
 * runner, sharing the device's event turns, while reads are handed to the interface's in member.
 * setPipePolicy stores the time-out of each pipe, and readPipe and writePipe load it as they
 * start, so a change applies to later calls and not to one under way. Control transfers use a
 * fixed time-out instead.
 */
#include "backends/libusb/pipe_transfers.h"

#include "backends/libusb/libusb_errors.h"
#include "backends/libusb/transfer_runner.h"

namespace canalusb::libusb_backend {
namespace {

// WinUSB's pipe policy types; MAXIMUM_TRANSFER_SIZE (8) can only be read.
constexpr uint32_t FIRST_POLICY = 1;
constexpr uint32_t LAST_POLICY = 9;
constexpr uint32_t MAXIMUM_TRANSFER_SIZE_POLICY = 8;

// The count is stored on failure too, so a caller can see how much of a timed-out or broken
// transfer got through.
UsbResult transferResult(int result, uint32_t *transferred, int count) {
  if (transferred != nullptr) {
    *transferred = count > 0 ? static_cast<uint32_t>(count) : 0;
  }
  return result == LIBUSB_SUCCESS ? UsbResult::success()
                                  : UsbResult::failure(win32FromTransferError(result));
}

} // namespace

UsbResult controlTransfer(AdapterInterface *interface, const SetupPacket &setup, uint8_t *buffer,
                          uint32_t length, uint32_t *transferred) {
  if (transferred != nullptr) {
    *transferred = 0;
  }
  if (interface == nullptr) {
    return UsbResult::failure(WIN32_ERROR_INVALID_HANDLE);
  }
  // The setup packet decides the size of the data stage; length only tells how much room the
  // buffer has. With setup.length 18 and a buffer of 64, at most 18 bytes move. runControlTransfer
  // copies by setup.length without knowing the buffer's size, so a short buffer must be refused
  // here.
  if (setup.length != 0 && (buffer == nullptr || length < setup.length)) {
    return UsbResult::failure(WIN32_ERROR_INVALID_PARAMETER);
  }
  // The result holds either the byte count (zero or more) or a negative libusb error.
  const int result = runControlTransfer(
      interface->device.events->eventTurns(), interface->device.handle, setup.requestType,
      setup.request, setup.value, setup.index, buffer, setup.length, CONTROL_TIMEOUT_MS);
  // A stalled request needs no clearing: the next setup packet resets the default pipe.
  return result >= 0 ? transferResult(LIBUSB_SUCCESS, transferred, result)
                     : transferResult(result, transferred, 0);
}

UsbResult setPipePolicy(AdapterInterface *interface, uint8_t pipe, uint32_t policy,
                        uint32_t valueLength, const void *value) {
  if (interface == nullptr) {
    return UsbResult::failure(WIN32_ERROR_INVALID_HANDLE);
  }
  // A pipe other than the two bulk endpoints leaves this null and is refused below, whatever the
  // policy.
  std::atomic<uint32_t> *timeout = pipe == AdapterInterface::IN_ENDPOINT ? &interface->inTimeoutMs
                                   : pipe == AdapterInterface::OUT_ENDPOINT
                                       ? &interface->outTimeoutMs
                                       : nullptr;
  if (timeout == nullptr || policy < FIRST_POLICY || policy > LAST_POLICY ||
      policy == MAXIMUM_TRANSFER_SIZE_POLICY) {
    return UsbResult::failure(WIN32_ERROR_INVALID_PARAMETER);
  }
  // Only the time-out looks at valueLength and value; the other accepted policies succeed whatever
  // is passed for them.
  if (policy == PIPE_POLICY_TRANSFER_TIMEOUT) {
    if (valueLength != sizeof(uint32_t) || value == nullptr) {
      return UsbResult::failure(WIN32_ERROR_INVALID_PARAMETER);
    }
    // For writes, a stored 0 means waiting without limit, as the transfer runner takes it.
    timeout->store(*static_cast<const uint32_t *>(value));
  }
  // RAW_IO and the other policies change nothing here: every read is a transfer of its own.
  return UsbResult::success();
}

UsbResult readPipe(AdapterInterface *interface, uint8_t pipe, uint8_t *buffer, uint32_t length,
                   uint32_t *transferred) {
  // Cleared before the checks so that each early failure reports 0 bytes.
  if (transferred != nullptr) {
    *transferred = 0;
  }
  if (interface == nullptr) {
    return UsbResult::failure(WIN32_ERROR_INVALID_HANDLE);
  }
  if (pipe != AdapterInterface::IN_ENDPOINT) {
    return UsbResult::failure(WIN32_ERROR_INVALID_PARAMETER);
  }
  return interface->in.read(buffer, length, interface->inTimeoutMs.load(), transferred);
}

UsbResult writePipe(AdapterInterface *interface, uint8_t pipe, const uint8_t *buffer,
                    uint32_t length, uint32_t *transferred) {
  if (transferred != nullptr) {
    *transferred = 0;
  }
  if (interface == nullptr) {
    return UsbResult::failure(WIN32_ERROR_INVALID_HANDLE);
  }
  // A null buffer is allowed for an empty transfer. libusb takes the length as an int, so anything
  // above INT32_MAX would turn negative in the cast below.
  if (pipe != AdapterInterface::OUT_ENDPOINT || (buffer == nullptr && length != 0) ||
      length > static_cast<uint32_t>(INT32_MAX)) {
    return UsbResult::failure(WIN32_ERROR_INVALID_PARAMETER);
  }
  int count = 0;
  // libusb does not write through the buffer of an OUT transfer.
  const int result =
      runBulkTransfer(interface->device.events->eventTurns(), interface->device.handle, pipe,
                      const_cast<uint8_t *>(buffer), static_cast<int>(length), &count,
                      interface->outTimeoutMs.load());
  // Unlike the default pipe, a stalled bulk endpoint stays halted until it is cleared, and later
  // writes would fail as well. The caller still gets the stall as this call's result.
  if (result == LIBUSB_ERROR_PIPE) {
    (void)libusb_clear_halt(interface->device.handle, pipe);
  }
  return transferResult(result, transferred, count);
}

} // namespace canalusb::libusb_backend
