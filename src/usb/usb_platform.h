// The seam between the transport's algorithms and an operating system's USB stack.
//
// It speaks the vocabulary of the Configuration Manager and WinUSB: list the interface
// paths of the adapter class, open a path as a device file, initialise an interface handle
// on it, and move control and bulk transfers. Every operation reports its outcome with a
// Win32-style error code: WIN32_ERROR_BAD_COMMAND (22) for a vanished adapter and
// WIN32_ERROR_SEM_TIMEOUT (121) for a transfer that timed out. Which implementation a
// library uses is fixed when it is linked (defaultUsbPlatform).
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

// Opaque handles owned by the platform; null is never a valid handle.
using DeviceFileHandle = void *;
using InterfaceHandle = void *;

// Outcome of one platform operation: ok, or failed with a Win32-style error code.
struct UsbResult {
  bool ok;
  uint32_t error;

  static constexpr UsbResult success() { return {true, WIN32_ERROR_SUCCESS}; }
  static constexpr UsbResult failure(uint32_t error) { return {false, error}; }
};

// Pipe policies the workers set.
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
  // count UTF-16 code units, terminators included. Both return a CR code.
  virtual uint32_t getInterfaceListSize(uint32_t *lengthOut) = 0;
  virtual uint32_t getInterfaceList(char16_t *buffer, uint32_t length) = 0;
  virtual uint32_t mapCrToWin32Error(uint32_t crCode, uint32_t defaultError) = 0;

  // The device file of an interface path (read/write, shared, overlapped).
  virtual UsbResult openDeviceFile(const char16_t *path, DeviceFileHandle *fileOut) = 0;
  virtual void closeDeviceFile(DeviceFileHandle file) = 0;

  // The six WinUSB operations, all synchronous.
  virtual UsbResult initialize(DeviceFileHandle file, InterfaceHandle *interfaceOut) = 0;
  virtual void free(InterfaceHandle handle) = 0;
  // buffer is null and length 0 for requests without a data stage; transferred may be null.
  virtual UsbResult controlTransfer(InterfaceHandle handle, const SetupPacket &setup,
                                    uint8_t *buffer, uint32_t length, uint32_t *transferred) = 0;
  virtual UsbResult setPipePolicy(InterfaceHandle handle, uint8_t pipe, uint32_t policy,
                                  uint32_t valueLength, const void *value) = 0;
  virtual UsbResult readPipe(InterfaceHandle handle, uint8_t pipe, uint8_t *buffer, uint32_t length,
                             uint32_t *transferred) = 0;
  virtual UsbResult writePipe(InterfaceHandle handle, uint8_t pipe, const uint8_t *buffer,
                              uint32_t length, uint32_t *transferred) = 0;
};

// The platform this library was linked with; provided by exactly one backend.
UsbPlatform &defaultUsbPlatform();

} // namespace canalusb
