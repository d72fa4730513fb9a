/*
 * Fills in a simulated adapter's configuration, deriving the serial number from the serial text so
 * that equal texts give equal numbers.
 */
#include "backends/sim/adapter_config.h"

namespace canalusb::sim {
namespace {

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

} // namespace

uint32_t serialNumberFromText(const std::string &serialText) {
  if (!serialText.empty() && serialText.size() <= 8) {
    uint32_t value = 0;
    bool allHex = true;
    for (const char c : serialText) {
      const int digit = hexDigitValue(c);
      if (digit < 0) {
        allHex = false;
        break;
      }
      // Eight digits of four bits just fill the 32-bit value, so none is shifted out.
      value = (value << 4) | static_cast<uint32_t>(digit);
    }
    if (allHex) {
      return value;
    }
  }
  // Empty and overlong texts end up here as well.
  uint32_t hash = 2166136261u;
  for (const char c : serialText) {
    // Without the cast, a signed char above 0x7F would also flip the upper bits.
    hash ^= static_cast<uint8_t>(c);
    hash *= 16777619u;
  }
  return hash;
}

AdapterConfig makeAdapterConfig(const std::string &serialText, uint32_t deviceId) {
  AdapterConfig config;
  config.serialText = serialText;
  config.deviceId = deviceId;
  config.serialNumber = serialNumberFromText(serialText);
  return config;
}

} // namespace canalusb::sim
