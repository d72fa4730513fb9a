// What the operating system recorded about a USB device when it enumerated it, read without
// sending the device a request: on Linux, the serial string and the BOS descriptor in sysfs.
// Elsewhere, and for kernels that keep no copy, nothing is known.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace canalusb::libusb_backend {

struct UsbLocation {
  uint8_t bus = 0;
  std::vector<uint8_t> ports; // from the root hub down
  uint8_t address = 0;

  auto operator<=>(const UsbLocation &) const = default;
};

// The serial string the system read from the device; empty when unknown.
std::u16string recordedSerial(const UsbLocation &location);
// The system's copy of the device's BOS descriptor; nullopt when it keeps none.
std::optional<std::vector<uint8_t>> recordedBos(const UsbLocation &location);

} // namespace canalusb::libusb_backend
