// Reads an open string the way the driver does, to explain a refused CanalOpen.
//
// "DEVICEID;SERIAL;BITRATE" or "DEVICEID;SERIAL;0;TSEG1;TSEG2;SJW;PRESCALER": white space
// is ignored everywhere, empty fields are skipped, the serial is exactly 8 characters.
#pragma once

#include <cstdint>
#include <string>

namespace canaltool {

struct OpenStringReading {
  bool accepted = false;
  std::string problem;  // which field is wrong, when not accepted
  int32_t deviceId = 0; // as the driver compares it (the low 16 bits, signed)
  std::string serial;   // the serial text, white space removed
};

OpenStringReading readOpenString(const std::string &text);

} // namespace canaltool
