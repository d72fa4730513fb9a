// What a simulated adapter reports about itself: identity, versions and vendor data.
#pragma once

#include <cstdint>
#include <string>

namespace canalusb::sim {

// Versions carry major, minor and sub-minor in bits 31-24, 23-16 and 15-8; bits 7-0 are 0.
constexpr uint32_t makeVersion(uint8_t major, uint8_t minor, uint8_t sub) {
  return (uint32_t{major} << 24) | (uint32_t{minor} << 16) | (uint32_t{sub} << 8);
}

inline constexpr uint16_t DEFAULT_VENDOR_ID = 0x1209;
inline constexpr uint16_t DEFAULT_PRODUCT_ID = 0x0001;
// The vendor-text reply holds at most this many characters before its terminating zero.
inline constexpr uint32_t VENDOR_TEXT_MAX_CHARS = 31;

struct AdapterConfig {
  std::string serialText; // the serial piece of the adapter's interface path
  uint32_t deviceId = 0;  // reported by the device-id query
  uint32_t hardwareVersion = makeVersion(1, 0, 0);
  uint32_t firmwareVersion = makeVersion(1, 2, 0);
  uint32_t bootloaderVersion = makeVersion(1, 0, 0);
  uint32_t serialNumber = 0; // reported by the serial-number query
  uint16_t vendorId = DEFAULT_VENDOR_ID;
  uint16_t productId = DEFAULT_PRODUCT_ID;
  std::string vendorText = "canalusb simulated adapter"; // cut to VENDOR_TEXT_MAX_CHARS
};

// The serial number that belongs to a serial text: a text of one to eight hexadecimal digits
// is its own number (A1B2C3D4 gives 0xA1B2C3D4), any other text its 32-bit FNV-1a hash.
uint32_t serialNumberFromText(const std::string &serialText);

// A configuration with the default versions and vendor data for this serial text and id.
AdapterConfig makeAdapterConfig(const std::string &serialText, uint32_t deviceId);

} // namespace canalusb::sim
