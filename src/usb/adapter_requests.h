// The adapter's class control requests: request types and codes.
#pragma once

#include <cstdint>

namespace canalusb {

inline constexpr uint8_t REQUEST_TYPE_OUT = 0x21; // class request, host to interface
inline constexpr uint8_t REQUEST_TYPE_IN = 0xA1;  // class request, interface to host

inline constexpr uint8_t REQUEST_CONFIGURE = 0x01;
inline constexpr uint8_t REQUEST_DECONFIGURE = 0x02;
inline constexpr uint8_t REQUEST_START = 0x03;
inline constexpr uint8_t REQUEST_STOP = 0x04;
inline constexpr uint8_t REQUEST_GET_STATUS = 0x0D;
inline constexpr uint8_t REQUEST_GET_STATISTICS = 0x0E;
inline constexpr uint8_t REQUEST_GET_HARDWARE_VERSION = 0x10;
inline constexpr uint8_t REQUEST_GET_FIRMWARE_VERSION = 0x11;
inline constexpr uint8_t REQUEST_GET_BOOTLOADER_VERSION = 0x12;
inline constexpr uint8_t REQUEST_GET_SERIAL_NUMBER = 0x13;
inline constexpr uint8_t REQUEST_GET_VID_PID = 0x16;
inline constexpr uint8_t REQUEST_GET_DEVICE_ID = 0x17;
inline constexpr uint8_t REQUEST_GET_VENDOR_TEXT = 0x18;
inline constexpr uint8_t REQUEST_GET_LAST_ERROR_CODE = 0x20;
inline constexpr uint8_t REQUEST_GET_STATE = 0x22;

// Request codes of the typed filters, by filter type 0, 1 and 2.
inline constexpr uint8_t FILTER_11BIT_REQUESTS[] = {0x05, 0x06, 0x09};
inline constexpr uint8_t FILTER_29BIT_REQUESTS[] = {0x07, 0x08, 0x0A};

} // namespace canalusb
