// The adapter's control requests. Each command is one class request to interface 0 followed
// by the one-byte result read-back; data stages are big-endian. A command delivers its
// output only when both transfers succeed and the adapter's result byte is 0, and it writes
// that output before it releases the command lock, so concurrent callers each get their own.
//
// Thread rules: any thread may issue commands at any time; they are serialised, so one
// thread's read-back can never report on another's request. attach() and detach() bracket
// the interface's life: detach() waits for a command in progress, and a command issued while
// detached fails with NotAttached and makes no traffic.
//
// Lock order: the command lock is taken after a channel's slot in the channel table and is
// never held together with a queue lock. No lock is taken inside it but the platform's own
// and the log queue's: a refused request's line is delivered once the lock is released.
#pragma once

#include <cstdint>

#include "canalusb/canal.h"
#include "platform/mutex.h"
#include "usb/bit_timing.h"
#include "usb/command_result.h"
#include "usb/usb_platform.h"

namespace canalusb {

class AdapterCommands {
public:
  explicit AdapterCommands(UsbPlatform &platform) : platform_(platform) {}
  AdapterCommands(const AdapterCommands &) = delete;
  AdapterCommands &operator=(const AdapterCommands &) = delete;

  // Requests go to this interface from now on.
  void attach(InterfaceHandle handle) EXCLUDES(mutex_);
  // Waits for a command in progress; later commands fail without traffic. Call before the
  // interface is freed.
  void detach() EXCLUDES(mutex_);

  CommandResult usbConfigure(const BitTiming &timing, uint32_t flags) EXCLUDES(mutex_);
  CommandResult usbDeconfigure() EXCLUDES(mutex_);
  CommandResult usbStart() EXCLUDES(mutex_);
  CommandResult usbStop() EXCLUDES(mutex_);
  // Filter type 0, 1 or 2; any other type fails with BadArgument.
  CommandResult usbSetFilter11bit(int32_t type, uint32_t first, uint32_t second) EXCLUDES(mutex_);
  CommandResult usbSetFilter29bit(int32_t type, uint32_t first, uint32_t second) EXCLUDES(mutex_);

  // Queries. A null destination fails with BadArgument; a reply shorter than asked for leaves
  // the rest of the value zero. The status record is written whole, zero but for its status.
  CommandResult usbGetStatus(canalStatus *status) EXCLUDES(mutex_);
  CommandResult usbGetStatistics(canalStatistics *statistics) EXCLUDES(mutex_);
  CommandResult usbGetHardwareVersion(uint32_t *value) EXCLUDES(mutex_);
  CommandResult usbGetFirmwareVersion(uint32_t *value) EXCLUDES(mutex_);
  CommandResult usbGetBootloaderVersion(uint32_t *value) EXCLUDES(mutex_);
  CommandResult usbGetSerialNumber(uint32_t *value) EXCLUDES(mutex_);
  CommandResult usbGetVidPid(uint32_t *value) EXCLUDES(mutex_);
  CommandResult usbGetDeviceId(uint32_t *value) EXCLUDES(mutex_);
  // The text ends at the first zero byte; a full 32-byte reply without one is cut to 31
  // characters, and a destination too small receives a cut text, still terminated. A
  // capacity of 0 holds nothing at all and fails like a null destination.
  CommandResult usbGetVendorText(uint32_t capacity, char *dest) EXCLUDES(mutex_);
  CommandResult usbGetState(uint8_t *state) EXCLUDES(mutex_);
  // The read-back alone: the result byte of the request made last on the interface. It is
  // the only transfer whose count is examined: exactly one byte must arrive.
  CommandResult usbGetLastErrorCode(uint8_t *code) EXCLUDES(mutex_);

private:
  // The request and its read-back under the command lock; decode runs under it too, on a
  // success, and moves the reply into the caller's destination.
  template <typename Decode>
  CommandResult issue(uint8_t requestType, uint8_t request, uint8_t *buf, uint16_t length,
                      Decode decode) EXCLUDES(mutex_);
  CommandResult issue(uint8_t requestType, uint8_t request, uint8_t *buf, uint16_t length)
      EXCLUDES(mutex_);
  CommandResult readValue(uint8_t request, uint32_t *value) EXCLUDES(mutex_);
  CommandResult sendFilter(const uint8_t (&requests)[3], int32_t type, uint32_t first,
                           uint32_t second) EXCLUDES(mutex_);
  CommandResult transferLocked(uint8_t requestType, uint8_t request, uint8_t *buf, uint16_t length)
      REQUIRES(mutex_);
  CommandResult readBackLocked(uint8_t request, uint8_t *code) REQUIRES(mutex_);

  UsbPlatform &platform_;
  platform::Mutex mutex_;
  InterfaceHandle handle_ GUARDED_BY(mutex_) = nullptr;
};

} // namespace canalusb
