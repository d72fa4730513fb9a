// The open-parameter string: "DEVICEID;SERIAL;BITRATE" or
// "DEVICEID;SERIAL;0;TSEG1;TSEG2;SJW;PRESCALER".
#pragma once

#include <cstdint>

#include "usb/bit_timing.h"

namespace canalusb {

inline constexpr uint32_t DRV_PARAMS_MAX_BYTES = 100;
inline constexpr uint32_t DRV_PARAMS_BUFFER_UNITS = 256;
inline constexpr uint32_t SERIAL_TEXT_UNITS = 12;
inline constexpr uint32_t SERIAL_LENGTH = 8;

struct OpenParameters {
  int32_t deviceId = 0; // a signed 16-bit value widened to 32 bits
  char16_t serialText[SERIAL_TEXT_UNITS] = {};
  uint16_t bitrateKbps = 0; // 0 selects explicit timing
  BitTiming timing;
};

// Parses the zero-terminated UTF-8 text (may be null). True when accepted; out then holds
// every field. On rejection out may hold the fields read so far.
bool parseOpenParameters(const char *text, OpenParameters *out);

// The bit timing of a table rate in kbit/s; false for a rate that has no table row.
bool bitTimingForRate(uint16_t bitrateKbps, BitTiming *out);

} // namespace canalusb
