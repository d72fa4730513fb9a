// The command layer: each command is one class control request to interface 0 followed by
// the one-byte result read-back. Data stages are big-endian; a command delivers its output
// only when both transfers succeed and the adapter's result code is 0.
#include <cstring>
#include <mutex>

#include "channel/channel.h"

namespace canalusb {
namespace {

constexpr uint8_t REQUEST_TYPE_OUT = 0x21; // class request, host to interface
constexpr uint8_t REQUEST_TYPE_IN = 0xA1;  // class request, interface to host

constexpr uint8_t REQUEST_CONFIGURE = 0x01;
constexpr uint8_t REQUEST_DECONFIGURE = 0x02;
constexpr uint8_t REQUEST_START = 0x03;
constexpr uint8_t REQUEST_STOP = 0x04;
constexpr uint8_t REQUEST_GET_STATUS = 0x0D;
constexpr uint8_t REQUEST_GET_STATISTICS = 0x0E;
constexpr uint8_t REQUEST_GET_HARDWARE_VERSION = 0x10;
constexpr uint8_t REQUEST_GET_FIRMWARE_VERSION = 0x11;
constexpr uint8_t REQUEST_GET_BOOTLOADER_VERSION = 0x12;
constexpr uint8_t REQUEST_GET_SERIAL_NUMBER = 0x13;
constexpr uint8_t REQUEST_GET_VID_PID = 0x16;
constexpr uint8_t REQUEST_GET_DEVICE_ID = 0x17;
constexpr uint8_t REQUEST_GET_VENDOR_TEXT = 0x18;
constexpr uint8_t REQUEST_GET_LAST_ERROR_CODE = 0x20;
constexpr uint8_t REQUEST_GET_STATE = 0x22;

// Request codes by filter type 0, 1 and 2.
constexpr uint8_t FILTER_11BIT_REQUESTS[] = {0x05, 0x06, 0x09};
constexpr uint8_t FILTER_29BIT_REQUESTS[] = {0x07, 0x08, 0x0A};

constexpr uint16_t CONFIGURATION_BLOCK_BYTES = 9;
constexpr uint16_t FILTER_BLOCK_BYTES = 8;
constexpr uint16_t VALUE_REPLY_BYTES = 4;
constexpr uint16_t STATISTICS_REPLY_BYTES = 28;
constexpr uint16_t VENDOR_REPLY_BYTES = 32;

void putBigEndian16(uint8_t *out, uint16_t value) {
  out[0] = static_cast<uint8_t>(value >> 8);
  out[1] = static_cast<uint8_t>(value);
}

void putBigEndian32(uint8_t *out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value >> 24);
  out[1] = static_cast<uint8_t>(value >> 16);
  out[2] = static_cast<uint8_t>(value >> 8);
  out[3] = static_cast<uint8_t>(value);
}

uint32_t getBigEndian32(const uint8_t *in) {
  return (uint32_t{in[0]} << 24) | (uint32_t{in[1]} << 16) | (uint32_t{in[2]} << 8) |
         uint32_t{in[3]};
}

// One transfer; the count of a data stage is not examined (a short reply leaves the rest of
// the cleared buffer zero). Requests without a data stage pass no buffer and no count.
bool transfer(Channel &channel, uint8_t requestType, uint8_t request, uint8_t *buf,
              uint16_t length) {
  const SetupPacket setup{requestType, request, 0, 0, length};
  uint32_t Transfered = 0;
  return channel.platform
      ->controlTransfer(channel.usbDevice.winusbHandle, setup, length != 0 ? buf : nullptr, length,
                        length != 0 ? &Transfered : nullptr)
      .ok;
}

// The request and its read-back under the channel's command mutex, so that another
// thread's request cannot slip in between and take this one's result code.
bool issue(Channel &channel, uint8_t requestType, uint8_t request, uint8_t *buf, uint16_t length) {
  std::lock_guard<std::mutex> lock(channel.commandMutex);
  if (!transfer(channel, requestType, request, buf, length)) {
    return false;
  }
  uint8_t LastErrorCode = 0;
  return channel.usbGetLastErrorCode(&LastErrorCode) && LastErrorCode == 0;
}

bool readValue(Channel &channel, uint8_t request, uint32_t *value) {
  if (value == nullptr) {
    return false;
  }
  uint8_t buf[VALUE_REPLY_BYTES] = {};
  if (!issue(channel, REQUEST_TYPE_IN, request, buf, sizeof buf)) {
    return false;
  }
  *value = getBigEndian32(buf);
  return true;
}

bool sendFilter(Channel &channel, const uint8_t (&requests)[3], int32_t type, uint32_t first,
                uint32_t second) {
  if (type < 0 || type > 2) {
    return false; // no request code for this type
  }
  uint8_t block[FILTER_BLOCK_BYTES];
  putBigEndian32(block, first);
  putBigEndian32(block + 4, second);
  return issue(channel, REQUEST_TYPE_OUT, requests[type], block, sizeof block);
}

} // namespace

bool Channel::usbConfigure() {
  uint8_t block[CONFIGURATION_BLOCK_BYTES];
  block[0] = tseg1;
  block[1] = tseg2;
  block[2] = sjw;
  putBigEndian16(block + 3, prescaler);
  putBigEndian32(block + 5, openFlags);
  return issue(*this, REQUEST_TYPE_OUT, REQUEST_CONFIGURE, block, sizeof block);
}

bool Channel::usbDeconfigure() {
  return issue(*this, REQUEST_TYPE_OUT, REQUEST_DECONFIGURE, nullptr, 0);
}

bool Channel::usbStart() {
  return issue(*this, REQUEST_TYPE_OUT, REQUEST_START, nullptr, 0);
}

bool Channel::usbStop() {
  return issue(*this, REQUEST_TYPE_OUT, REQUEST_STOP, nullptr, 0);
}

bool Channel::usbSetFilter11bit(int32_t type, uint32_t first, uint32_t second) {
  return sendFilter(*this, FILTER_11BIT_REQUESTS, type, first, second);
}

bool Channel::usbSetFilter29bit(int32_t type, uint32_t first, uint32_t second) {
  return sendFilter(*this, FILTER_29BIT_REQUESTS, type, first, second);
}

bool Channel::usbGetStatus(canalStatus *status) {
  if (status == nullptr) {
    return false;
  }
  uint8_t buf[VALUE_REPLY_BYTES] = {};
  if (!issue(*this, REQUEST_TYPE_IN, REQUEST_GET_STATUS, buf, sizeof buf)) {
    return false;
  }
  canalStatus StatusTmp;
  std::memset(&StatusTmp, 0, sizeof StatusTmp);
  StatusTmp.channel_status = getBigEndian32(buf);
  std::memcpy(status, &StatusTmp, sizeof StatusTmp);
  return true;
}

bool Channel::usbGetStatistics(canalStatistics *statistics) {
  if (statistics == nullptr) {
    return false;
  }
  uint8_t buf[STATISTICS_REPLY_BYTES] = {};
  if (!issue(*this, REQUEST_TYPE_IN, REQUEST_GET_STATISTICS, buf, sizeof buf)) {
    return false;
  }
  statistics->cntReceiveFrames = getBigEndian32(buf + 0);
  statistics->cntTransmitFrames = getBigEndian32(buf + 4);
  statistics->cntReceiveData = getBigEndian32(buf + 8);
  statistics->cntTransmitData = getBigEndian32(buf + 12);
  statistics->cntOverruns = getBigEndian32(buf + 16);
  statistics->cntBusWarnings = getBigEndian32(buf + 20);
  statistics->cntBusOff = getBigEndian32(buf + 24);
  return true;
}

bool Channel::usbGetHardwareVersion(uint32_t *value) {
  return readValue(*this, REQUEST_GET_HARDWARE_VERSION, value);
}
bool Channel::usbGetFirmwareVersion(uint32_t *value) {
  return readValue(*this, REQUEST_GET_FIRMWARE_VERSION, value);
}
bool Channel::usbGetBootloaderVersion(uint32_t *value) {
  return readValue(*this, REQUEST_GET_BOOTLOADER_VERSION, value);
}
bool Channel::usbGetSerialNumber(uint32_t *value) {
  return readValue(*this, REQUEST_GET_SERIAL_NUMBER, value);
}
bool Channel::usbGetVidPid(uint32_t *value) {
  return readValue(*this, REQUEST_GET_VID_PID, value);
}
bool Channel::usbGetDeviceId(uint32_t *value) {
  return readValue(*this, REQUEST_GET_DEVICE_ID, value);
}

// The text ends at the first zero byte; a full reply without one is cut to 31 characters.
// A destination too small receives a cut text, still terminated; a capacity of 0 can hold
// nothing at all, so it is refused like a null destination.
bool Channel::usbGetVendorText(uint32_t capacity, char *dest) {
  if (dest == nullptr || capacity == 0) {
    return false;
  }
  uint8_t buf[VENDOR_REPLY_BYTES] = {};
  if (!issue(*this, REQUEST_TYPE_IN, REQUEST_GET_VENDOR_TEXT, buf, sizeof buf)) {
    return false;
  }
  size_t textLength = 0;
  while (textLength < VENDOR_REPLY_BYTES - 1 && buf[textLength] != 0) {
    ++textLength;
  }
  const size_t copied = textLength < capacity ? textLength : capacity - 1;
  std::memcpy(dest, buf, copied);
  dest[copied] = '\0';
  return true;
}

bool Channel::usbGetState(uint8_t *state) {
  if (state == nullptr) {
    return false;
  }
  uint8_t StateTmp = 0;
  if (!issue(*this, REQUEST_TYPE_IN, REQUEST_GET_STATE, &StateTmp, sizeof StateTmp)) {
    return false;
  }
  *state = StateTmp;
  return true;
}

// Only this read-back examines its count: exactly one byte must arrive.
bool Channel::usbGetLastErrorCode(uint8_t *code) {
  if (code == nullptr) {
    return false;
  }
  uint8_t LastErrorCode = 0;
  uint32_t Transfered = 0;
  const SetupPacket setup{REQUEST_TYPE_IN, REQUEST_GET_LAST_ERROR_CODE, 0, 0, 1};
  if (!platform->controlTransfer(usbDevice.winusbHandle, setup, &LastErrorCode, 1, &Transfered)
           .ok ||
      Transfered != 1) {
    return false;
  }
  *code = LastErrorCode;
  return true;
}

} // namespace canalusb
