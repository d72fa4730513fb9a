/*
 * Sends the adapter's control requests and turns their replies into host values. A public command
 * checks its arguments, builds a big-endian block or a cleared reply buffer, and hands it to
 * issue(). Under the command lock, issue() makes the transfer, reads back the adapter's result
 * byte and runs the command's decode step only if that byte is 0. The commands share the interface
 * handle, which attach() must set before any of them can succeed. usbGetLastErrorCode alone
 * bypasses issue(), as it is itself the read-back.
 */
#include "usb/adapter_commands.h"

#include <cstring>

#include "platform/diag_log.h"
#include "usb/adapter_requests.h"

namespace canalusb {
namespace {

constexpr uint16_t CONFIGURATION_BLOCK_BYTES = 9;
constexpr uint16_t FILTER_BLOCK_BYTES = 8;
constexpr uint16_t VALUE_REPLY_BYTES = 4;
constexpr uint16_t STATISTICS_REPLY_BYTES = 28;
constexpr uint16_t VENDOR_REPLY_BYTES = 32;

void putBigEndian16(uint8_t *out, uint16_t value) {
  out[0] = static_cast<uint8_t>(value >> 8);
  out[1] = static_cast<uint8_t>(value);
}

// The most significant byte goes first whatever the host's byte order: 0x01020304 is stored as 01
// 02 03 04.
void putBigEndian32(uint8_t *out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value >> 24);
  out[1] = static_cast<uint8_t>(value >> 16);
  out[2] = static_cast<uint8_t>(value >> 8);
  out[3] = static_cast<uint8_t>(value);
}

// Each byte is widened to 32 unsigned bits before its shift; otherwise a first byte of 0x80 or
// more would be shifted into the sign bit of an int.
uint32_t getBigEndian32(const uint8_t *in) {
  return (uint32_t{in[0]} << 24) | (uint32_t{in[1]} << 16) | (uint32_t{in[2]} << 8) |
         uint32_t{in[3]};
}

// Passes the result through unchanged, so that issue() can log a failure and return it in one
// expression. Successes are not logged.
CommandResult logged(const CommandResult &result) {
  if (!result.ok()) {
    char text[128];
    CANALUSB_LOG(Debug, "%s", describe(result, text, sizeof text));
  }
  return result;
}

} // namespace

void AdapterCommands::attach(InterfaceHandle handle) {
  platform::MutexLock lock(mutex_);
  handle_ = handle;
}

// A null handle is the mark of the detached state, which commands test under this same lock. Once
// this returns, no command is still using the old handle.
void AdapterCommands::detach() {
  platform::MutexLock lock(mutex_);
  handle_ = nullptr;
}

// One transfer; the count of a data stage is not examined (a short reply leaves the rest of
// the cleared buffer zero). Requests without a data stage pass no buffer and no count.
CommandResult AdapterCommands::transferLocked(uint8_t requestType, uint8_t request, uint8_t *buf,
                                              uint16_t length) {
  mutex_.assertHeld();
  // The two zeros are the request's value and index fields; the index names interface 0.
  const SetupPacket setup{requestType, request, 0, 0, length};
  uint32_t transferred = 0;
  const UsbResult sent = platform_.controlTransfer(handle_, setup, length != 0 ? buf : nullptr,
                                                   length, length != 0 ? &transferred : nullptr);
  if (!sent.ok) {
    return CommandResult::failed(request, CommandResult::Outcome::TransferFailed, sent.error);
  }
  return CommandResult::done(request);
}

// Fetches the result byte of the preceding request. Failures carry the code of the request being
// checked, not that of the read-back, so the caller sees which command went wrong. The byte lands
// in a local first, so *code changes only on success.
CommandResult AdapterCommands::readBackLocked(uint8_t request, uint8_t *code) {
  mutex_.assertHeld();
  uint8_t lastErrorCode = 0;
  uint32_t transferred = 0;
  const SetupPacket setup{REQUEST_TYPE_IN, REQUEST_GET_LAST_ERROR_CODE, 0, 0, 1};
  const UsbResult read = platform_.controlTransfer(handle_, setup, &lastErrorCode, 1, &transferred);
  if (!read.ok) {
    return CommandResult::failed(request, CommandResult::Outcome::ReadBackFailed, read.error);
  }
  if (transferred != 1) {
    return CommandResult::failed(request, CommandResult::Outcome::ReadBackFailed);
  }
  *code = lastErrorCode;
  return CommandResult::done(request);
}

// The lock spans the transfer, the read-back and decode, because the result byte belongs to
// whichever request came last. A failed transfer returns at once without a read-back. decode may
// write to the caller's memory but must not issue another command, since the mutex is already held
// and is not recursive.
template <typename Decode>
CommandResult AdapterCommands::issue(uint8_t requestType, uint8_t request, uint8_t *buf,
                                     uint16_t length, Decode decode) {
  // Declared first, so that its lines are delivered once the command lock is released.
  const diag::DeferredLines lines;
  platform::MutexLock lock(mutex_);
  // Tested under the lock, so detach() cannot clear the handle between this check and the
  // transfers.
  if (handle_ == nullptr) {
    return logged(CommandResult::failed(request, CommandResult::Outcome::NotAttached));
  }
  if (const CommandResult sent = transferLocked(requestType, request, buf, length); !sent) {
    return logged(sent);
  }
  uint8_t adapterResult = 0;
  if (const CommandResult read = readBackLocked(request, &adapterResult); !read) {
    return logged(read);
  }
  // Both transfers worked but the adapter turned the request down; its code travels in the result
  // and the caller's output stays untouched.
  if (adapterResult != 0) {
    return logged(CommandResult::refused(request, adapterResult));
  }
  decode();
  return CommandResult::done(request);
}

CommandResult AdapterCommands::issue(uint8_t requestType, uint8_t request, uint8_t *buf,
                                     uint16_t length) {
  return issue(requestType, request, buf, length, [] {});
}

// Shared by the queries that return one 32-bit number. The buffer starts cleared, so a reply of
// only 12 34 reads as 0x12340000. A null destination is refused before the lock is taken, with no
// traffic and no log line.
CommandResult AdapterCommands::readValue(uint8_t request, uint32_t *value) {
  if (value == nullptr) {
    return CommandResult::failed(request, CommandResult::Outcome::BadArgument);
  }
  uint8_t buf[VALUE_REPLY_BYTES] = {};
  return issue(REQUEST_TYPE_IN, request, buf, sizeof buf, [&] { *value = getBigEndian32(buf); });
}

CommandResult AdapterCommands::sendFilter(const uint8_t (&requests)[3], int32_t type,
                                          uint32_t first, uint32_t second) {
  // Also keeps type a valid index into the three request codes.
  if (type < 0 || type > 2) {
    // No request code for this type; reported on the type-0 request.
    return CommandResult::failed(requests[0], CommandResult::Outcome::BadArgument);
  }
  uint8_t block[FILTER_BLOCK_BYTES];
  putBigEndian32(block, first);
  putBigEndian32(block + 4, second);
  return issue(REQUEST_TYPE_OUT, requests[type], block, sizeof block);
}

CommandResult AdapterCommands::usbConfigure(const BitTiming &timing, uint32_t flags) {
  // Layout: tseg1, tseg2 and sjw at bytes 0 to 2, the prescaler at 3 and 4, the flags at 5 to 8,
  // nine bytes in all. The timing values are sent as given, with no range check here.
  uint8_t block[CONFIGURATION_BLOCK_BYTES];
  block[0] = timing.tseg1;
  block[1] = timing.tseg2;
  block[2] = timing.sjw;
  putBigEndian16(block + 3, timing.prescaler);
  putBigEndian32(block + 5, flags);
  return issue(REQUEST_TYPE_OUT, REQUEST_CONFIGURE, block, sizeof block);
}

CommandResult AdapterCommands::usbDeconfigure() {
  return issue(REQUEST_TYPE_OUT, REQUEST_DECONFIGURE, nullptr, 0);
}

CommandResult AdapterCommands::usbStart() {
  return issue(REQUEST_TYPE_OUT, REQUEST_START, nullptr, 0);
}

CommandResult AdapterCommands::usbStop() {
  return issue(REQUEST_TYPE_OUT, REQUEST_STOP, nullptr, 0);
}

CommandResult AdapterCommands::usbSetFilter11bit(int32_t type, uint32_t first, uint32_t second) {
  return sendFilter(FILTER_11BIT_REQUESTS, type, first, second);
}

CommandResult AdapterCommands::usbSetFilter29bit(int32_t type, uint32_t first, uint32_t second) {
  return sendFilter(FILTER_29BIT_REQUESTS, type, first, second);
}

CommandResult AdapterCommands::usbGetStatus(canalStatus *status) {
  if (status == nullptr) {
    return CommandResult::failed(REQUEST_GET_STATUS, CommandResult::Outcome::BadArgument);
  }
  uint8_t buf[VALUE_REPLY_BYTES] = {};
  return issue(REQUEST_TYPE_IN, REQUEST_GET_STATUS, buf, sizeof buf, [&] {
    // The record is built aside and copied as a whole, so whatever the caller had in its other
    // fields is overwritten with zeros.
    canalStatus whole;
    std::memset(&whole, 0, sizeof whole);
    whole.channel_status = getBigEndian32(buf);
    std::memcpy(status, &whole, sizeof whole);
  });
}

CommandResult AdapterCommands::usbGetStatistics(canalStatistics *statistics) {
  if (statistics == nullptr) {
    return CommandResult::failed(REQUEST_GET_STATISTICS, CommandResult::Outcome::BadArgument);
  }
  uint8_t buf[STATISTICS_REPLY_BYTES] = {};
  // The reply holds seven 32-bit counters in a fixed order, 28 bytes in all. Counters beyond the
  // end of a short reply read as zero.
  return issue(REQUEST_TYPE_IN, REQUEST_GET_STATISTICS, buf, sizeof buf, [&] {
    statistics->cntReceiveFrames = getBigEndian32(buf + 0);
    statistics->cntTransmitFrames = getBigEndian32(buf + 4);
    statistics->cntReceiveData = getBigEndian32(buf + 8);
    statistics->cntTransmitData = getBigEndian32(buf + 12);
    statistics->cntOverruns = getBigEndian32(buf + 16);
    statistics->cntBusWarnings = getBigEndian32(buf + 20);
    statistics->cntBusOff = getBigEndian32(buf + 24);
  });
}

CommandResult AdapterCommands::usbGetHardwareVersion(uint32_t *value) {
  return readValue(REQUEST_GET_HARDWARE_VERSION, value);
}
CommandResult AdapterCommands::usbGetFirmwareVersion(uint32_t *value) {
  return readValue(REQUEST_GET_FIRMWARE_VERSION, value);
}
CommandResult AdapterCommands::usbGetBootloaderVersion(uint32_t *value) {
  return readValue(REQUEST_GET_BOOTLOADER_VERSION, value);
}
CommandResult AdapterCommands::usbGetSerialNumber(uint32_t *value) {
  return readValue(REQUEST_GET_SERIAL_NUMBER, value);
}
CommandResult AdapterCommands::usbGetVidPid(uint32_t *value) {
  return readValue(REQUEST_GET_VID_PID, value);
}
CommandResult AdapterCommands::usbGetDeviceId(uint32_t *value) {
  return readValue(REQUEST_GET_DEVICE_ID, value);
}

CommandResult AdapterCommands::usbGetVendorText(uint32_t capacity, char *dest) {
  if (dest == nullptr || capacity == 0) {
    return CommandResult::failed(REQUEST_GET_VENDOR_TEXT, CommandResult::Outcome::BadArgument);
  }
  uint8_t buf[VENDOR_REPLY_BYTES] = {};
  return issue(REQUEST_TYPE_IN, REQUEST_GET_VENDOR_TEXT, buf, sizeof buf, [&] {
    size_t textLength = 0;
    // The scan stops at index 31 at the latest, so it stays inside the buffer even when the reply
    // has no zero byte.
    while (textLength < VENDOR_REPLY_BYTES - 1 && buf[textLength] != 0) {
      ++textLength;
    }
    // One byte is kept for the terminator. A 10-character text goes whole into a capacity of 11,
    // but a capacity of 8 receives 7 characters and the zero.
    const size_t copied = textLength < capacity ? textLength : capacity - 1;
    std::memcpy(dest, buf, copied);
    dest[copied] = '\0';
  });
}

CommandResult AdapterCommands::usbGetState(uint8_t *state) {
  if (state == nullptr) {
    return CommandResult::failed(REQUEST_GET_STATE, CommandResult::Outcome::BadArgument);
  }
  // A single byte needs no byte-order conversion, so it serves as the reply buffer itself. It
  // starts at zero, which is what the caller gets if the transfer succeeds without delivering
  // data.
  uint8_t stateByte = 0;
  return issue(REQUEST_TYPE_IN, REQUEST_GET_STATE, &stateByte, sizeof stateByte,
               [&] { *state = stateByte; });
}

// Going through issue() would add a second read-back after this one. A nonzero byte is therefore
// not a failure here: it is delivered in *code with a successful result. Failures on this path are
// returned without being logged.
CommandResult AdapterCommands::usbGetLastErrorCode(uint8_t *code) {
  if (code == nullptr) {
    return CommandResult::failed(REQUEST_GET_LAST_ERROR_CODE, CommandResult::Outcome::BadArgument);
  }
  platform::MutexLock lock(mutex_);
  if (handle_ == nullptr) {
    return CommandResult::failed(REQUEST_GET_LAST_ERROR_CODE, CommandResult::Outcome::NotAttached);
  }
  return readBackLocked(REQUEST_GET_LAST_ERROR_CODE, code);
}

} // namespace canalusb
