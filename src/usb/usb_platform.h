// The seam between the transport's algorithms and an operating system's USB stack.
//
// It speaks the vocabulary of the Configuration Manager and WinUSB: list the interface
// paths of the adapter class, open a path as a device file, initialise an interface handle
// on it, and move control and bulk transfers. Which implementation a library uses is fixed
// when it is linked (defaultUsbPlatform). Every backend keeps this contract:
//
// Results. An operation that can fail answers ok, or failed with a Win32 error code. Two
// codes steer the callers and mean exactly this:
//   WIN32_ERROR_BAD_COMMAND (22)  the adapter has vanished, and nothing else: each worker
//                                 gives the adapter up at its 100th, so a 22 for any other
//                                 reason tears a working channel down.
//   WIN32_ERROR_SEM_TIMEOUT (121) a transfer timed out; the workers try again.
// The other codes below are the ones the backends give; a backend may pass on others from
// its system, and callers treat them as a failure worth another try (transfers) or report
// them (discovery). A count such as *transferred means something only after success.
// Pointer arguments are valid unless the operation says one may be null.
//
// Handles. The caller owns a device file handle from a successful openDeviceFile until it
// passes it to closeDeviceFile, and an interface handle from a successful initialize until
// it passes it to free, which it does before closing the file. A failed open or initialize
// writes no handle and leaves nothing to release. When the caller calls free or
// closeDeviceFile no operation is in progress on that handle, and the caller never uses the
// handle again, so a backend may release everything behind it at once.
//
// Threads. Listing and opening may run on any thread, beside each other and beside
// transfers on other handles. On one interface handle these run at the same time: readPipe
// on the receive worker, writePipe on the transmit worker, setPipePolicy on each worker for
// its own pipe as it starts, and controlTransfer on application threads. At most one
// readPipe and one writePipe are in progress per handle. The channel keeps a request and
// its result read-back together, so it makes one control transfer at a time per handle;
// backends take them from any thread all the same.
//
// Blocking. Every operation is synchronous and returns within the bound given with it;
// once the workers have set their pipe time-outs, nothing waits without limit.
#pragma once

#include <cstdint>

#include "usb/win32_codes.h"

namespace canalusb {

// The 8-byte USB setup packet; the 16-bit fields are little-endian on the wire.
struct SetupPacket {
  uint8_t requestType;
  uint8_t request;
  uint16_t value;
  uint16_t index;
  uint16_t length;
};

// Opaque handles made by the backend and owned by the caller (see above); null is never a
// valid handle.
using DeviceFileHandle = void *;
using InterfaceHandle = void *;

// Outcome of one platform operation: ok, or failed with a Win32-style error code.
struct UsbResult {
  bool ok;
  uint32_t error;

  static constexpr UsbResult success() { return {true, WIN32_ERROR_SUCCESS}; }
  static constexpr UsbResult failure(uint32_t error) { return {false, error}; }
};

// Pipe policies the workers set (WinUSB's numbers).
inline constexpr uint32_t PIPE_POLICY_TRANSFER_TIMEOUT = 3;
inline constexpr uint32_t PIPE_POLICY_RAW_IO = 7;

// The adapter's device-interface class {FD361109-858D-4F6F-81EE-AAB5D6CBF06B}.
inline constexpr uint8_t ADAPTER_CLASS_GUID_BYTES[16] = {
    0x09, 0x11, 0x36, 0xFD, 0x8D, 0x85, 0x6F, 0x4F, 0x81, 0xEE, 0xAA, 0xB5, 0xD6, 0xCB, 0xF0, 0x6B};
inline constexpr const char *ADAPTER_CLASS_GUID_TEXT = "{fd361109-858d-4f6f-81ee-aab5d6cbf06b}";

class UsbPlatform {
public:
  virtual ~UsbPlatform() = default;

  // Configuration Manager: the interface list of the adapter class, present devices only.
  // The list is a block of zero-terminated UTF-16 paths ended by an empty one; lengths
  // count UTF-16 code units, terminators included. Both return a CR code: CR_SUCCESS_CODE;
  // from getInterfaceList, CR_BUFFER_SMALL_CODE when the list has grown beyond length since
  // the size query (the caller asks again); any other code is a failure, which discovery
  // maps with mapCrToWin32Error. They take as long as listing does: the libusb backend asks
  // devices it has not seen before for descriptors, at most 1 s per request.
  virtual uint32_t getInterfaceListSize(uint32_t *lengthOut) = 0;
  virtual uint32_t getInterfaceList(char16_t *buffer, uint32_t length) = 0;
  // The Win32 code for a failing CR code; defaultError for one the backend cannot map.
  virtual uint32_t mapCrToWin32Error(uint32_t crCode, uint32_t defaultError) = 0;

  // Opens the device file of an interface path (read/write, shared, overlapped) into
  // *fileOut. Does not wait for the adapter. Fails with ERROR_FILE_NOT_FOUND (2) when no
  // present adapter has the path, ERROR_ACCESS_DENIED (5) when access is refused (the
  // simulated adapters also refuse a second open), ERROR_BUSY (170) when the adapter is
  // claimed elsewhere, ERROR_NOT_ENOUGH_MEMORY (8), or the system's own code.
  virtual UsbResult openDeviceFile(const char16_t *path, DeviceFileHandle *fileOut) = 0;
  // Why opening an adapter failed, in words for the log, from a code that openDeviceFile or
  // initialize gave; null when the code tells no more than its number. These words read the
  // codes as Windows gives them for a device file (5: another program holds it); a backend
  // whose codes mean otherwise says so.
  virtual const char *openFailureCause(uint32_t error) const {
    switch (error) {
    case WIN32_ERROR_ACCESS_DENIED:
    case WIN32_ERROR_BUSY:
      return "the adapter is in use by another program";
    case WIN32_ERROR_FILE_NOT_FOUND:
    case WIN32_ERROR_BAD_COMMAND:
      return "the adapter vanished";
    case WIN32_ERROR_NOT_ENOUGH_MEMORY:
      return "out of memory";
    default:
      return nullptr;
    }
  }
  // Closes a device file whose interface has been freed.
  virtual void closeDeviceFile(DeviceFileHandle file) = 0;

  // The six WinUSB operations.

  // Initialises the one interface handle of an open device file into *interfaceOut. Does
  // not wait for the adapter. Fails with ERROR_INVALID_HANDLE (6) for a file that is not
  // open, ERROR_BUSY (170) when the file has its interface already, ERROR_BAD_COMMAND (22)
  // when the adapter has vanished since the open, ERROR_NOT_ENOUGH_MEMORY (8), or WinUSB's
  // own code.
  virtual UsbResult initialize(DeviceFileHandle file, InterfaceHandle *interfaceOut) = 0;
  // Releases an interface handle. Returns once the backend has let go of its transfers (the
  // libusb backend cancels its read-ahead and waits for it to come back).
  virtual void free(InterfaceHandle handle) = 0;
  // One control transfer on the default pipe: setup, data and status stage. buffer is null
  // and length 0 for requests without a data stage, otherwise length is setup.length;
  // transferred may be null. Succeeds only when every stage completed; *transferred then
  // holds the data-stage bytes moved, for an IN request possibly fewer than length. Blocks
  // until the transfer ends or the control time-out ends it: 5 s, WinUSB's default, which
  // the libusb backend keeps too (the library sets none); the simulated adapters answer at
  // once. Fails with ERROR_BAD_COMMAND (22) when the adapter has vanished,
  // ERROR_SEM_TIMEOUT (121) when it did not answer in time, ERROR_GEN_FAILURE (31) when it
  // stalled the request or the transfer broke, ERROR_INVALID_PARAMETER (87) for a buffer
  // shorter than setup.length, ERROR_INVALID_HANDLE (6) for a handle it knows is not open.
  virtual UsbResult controlTransfer(InterfaceHandle handle, const SetupPacket &setup,
                                    uint8_t *buffer, uint32_t length, uint32_t *transferred) = 0;
  // Sets a policy of bulk pipe 0x01 or 0x81; does not wait. Each worker sets
  // PIPE_POLICY_TRANSFER_TIMEOUT (value: 4 bytes of milliseconds, 0 for no limit) to 500 ms
  // before its first transfer, then PIPE_POLICY_RAW_IO with no value, and ignores both
  // results; a backend may accept RAW_IO and change nothing. The time-out holds for every
  // later readPipe or writePipe on that pipe. Fails with ERROR_INVALID_PARAMETER (87) for
  // another pipe, an unknown policy or a malformed value, ERROR_BAD_COMMAND (22) once the
  // adapter has vanished (a backend that keeps the policy itself, as the libusb one does,
  // may still succeed then: the next transfer answers 22), ERROR_INVALID_HANDLE (6) for a
  // handle it knows is not open.
  virtual UsbResult setPipePolicy(InterfaceHandle handle, uint8_t pipe, uint32_t policy,
                                  uint32_t valueLength, const void *value) = 0;
  // Reads one bulk IN packet from pipe 0x81 into buffer (the receive worker asks for 64
  // bytes, the largest packet); *transferred is its length, possibly 0. Blocks until a
  // packet arrives or the pipe time-out ends the wait: 500 ms once the receive worker has
  // set it (before that, the backend's default: no limit for WinUSB and libusb). Fails with
  // ERROR_SEM_TIMEOUT (121) when no packet came in time, ERROR_BAD_COMMAND (22) when the
  // adapter has vanished (a backend may first hand out the packets that came before),
  // ERROR_GEN_FAILURE (31) after a stall or a broken transfer, ERROR_INVALID_PARAMETER (87)
  // for another pipe, ERROR_INVALID_HANDLE (6) for a handle it knows is not open. The
  // receive worker reads again after every failure while it runs.
  virtual UsbResult readPipe(InterfaceHandle handle, uint8_t pipe, uint8_t *buffer, uint32_t length,
                             uint32_t *transferred) = 0;
  // Writes one bulk OUT packet (18, 36 or 54 bytes) to pipe 0x01; success means the adapter
  // took all of it. Blocks until it does or the pipe time-out ends the wait: 500 ms once
  // the transmit worker has set it; the simulated adapters take a packet at once. Fails
  // with ERROR_SEM_TIMEOUT (121), ERROR_BAD_COMMAND (22) when the adapter has vanished,
  // ERROR_GEN_FAILURE (31) after a stall (the libusb backend clears it) or a broken
  // transfer, ERROR_INVALID_PARAMETER (87) for another pipe, ERROR_INVALID_HANDLE (6) for a
  // handle it knows is not open. The transmit worker writes the same packet again after
  // every failure while it runs.
  virtual UsbResult writePipe(InterfaceHandle handle, uint8_t pipe, const uint8_t *buffer,
                              uint32_t length, uint32_t *transferred) = 0;
};

// The platform this library was linked with; provided by exactly one backend.
UsbPlatform &defaultUsbPlatform();

} // namespace canalusb
