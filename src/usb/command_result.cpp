/*
 * Turns a CommandResult into one line of diagnostic text. describe gets the wording for the
 * request code from requestName, then picks a format by outcome and adds the code in hex and,
 * where the outcome has one, the adapter's answer or the error number. Nothing is allocated or
 * kept: names are string literals and the line goes into the caller's buffer.
 */
#include "usb/command_result.h"

#include <cstdio>

#include "usb/adapter_requests.h"

namespace canalusb {

const char *requestName(uint8_t request) {
  switch (request) {
  case REQUEST_CONFIGURE:
    return "configure";
  case REQUEST_DECONFIGURE:
    return "deconfigure";
  case REQUEST_START:
    return "start";
  case REQUEST_STOP:
    return "stop";
  // Several codes share one text here, so only the hex code that describe prints tells them apart.
  case 0x05:
  case 0x06:
  case 0x09:
    return "set 11-bit filter";
  case 0x07:
  case 0x08:
  case 0x0A:
    return "set 29-bit filter";
  case REQUEST_GET_STATUS:
    return "get status";
  case REQUEST_GET_STATISTICS:
    return "get statistics";
  case REQUEST_GET_HARDWARE_VERSION:
    return "get hardware version";
  case REQUEST_GET_FIRMWARE_VERSION:
    return "get firmware version";
  case REQUEST_GET_BOOTLOADER_VERSION:
    return "get bootloader version";
  case REQUEST_GET_SERIAL_NUMBER:
    return "get serial number";
  case REQUEST_GET_VID_PID:
    return "get VID/PID";
  case REQUEST_GET_DEVICE_ID:
    return "get device id";
  case REQUEST_GET_VENDOR_TEXT:
    return "get vendor text";
  case REQUEST_GET_LAST_ERROR_CODE:
    return "read-back";
  case REQUEST_GET_STATE:
    return "get state";
  // Never null, so describe can pass the name to %s for an unknown code too.
  default:
    return "request";
  }
}

const char *describe(const CommandResult &result, char *buffer, uint32_t capacity) {
  // Without room for a terminator the buffer stays untouched, so the caller must not read it as a
  // string.
  if (capacity == 0) {
    return buffer;
  }
  const char *name = requestName(result.request);
  // A new Outcome needs its own case, or the buffer is left unwritten.
  switch (result.outcome) {
  case CommandResult::Outcome::Done:
    std::snprintf(buffer, capacity, "%s (0x%02X): done", name, result.request);
    break;
  // Request 0x05 with adapter result 3 gives "set 11-bit filter (0x05): adapter answered result
  // 3".
  case CommandResult::Outcome::Refused:
    std::snprintf(buffer, capacity, "%s (0x%02X): adapter answered result %u", name, result.request,
                  unsigned{result.adapterResult});
    break;
  case CommandResult::Outcome::TransferFailed:
    std::snprintf(buffer, capacity, "%s (0x%02X): transfer failed, error %u", name, result.request,
                  result.win32Error);
    break;
  case CommandResult::Outcome::ReadBackFailed:
    std::snprintf(buffer, capacity, "%s (0x%02X): result read-back failed, error %u", name,
                  result.request, result.win32Error);
    break;
  case CommandResult::Outcome::BadArgument:
    std::snprintf(buffer, capacity, "%s (0x%02X): refused before any traffic", name,
                  result.request);
    break;
  case CommandResult::Outcome::NotAttached:
    std::snprintf(buffer, capacity, "%s (0x%02X): no open interface", name, result.request);
    break;
  }
  return buffer;
}

} // namespace canalusb
