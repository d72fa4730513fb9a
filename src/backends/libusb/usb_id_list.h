// VID:PID pairs that are taken for adapters without asking the device, as the kernel's new_id.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace canalusb::libusb_backend {

struct UsbId {
  uint16_t vendorId;
  uint16_t productId;
  bool operator==(const UsbId &) const = default;
};

// Parses "vvvv:pppp[,vvvv:pppp...]" (hexadecimal, 1 to 4 digits each, spaces around entries
// allowed). Malformed entries are skipped; the well-formed ones are kept in order.
std::vector<UsbId> parseUsbIdList(std::string_view text);

// The ids fixed at build time together with those in the environment variable CANALUSB_USB_IDS,
// read at each call so that a process can change it between listings.
std::vector<UsbId> configuredUsbIds();

bool containsUsbId(const std::vector<UsbId> &ids, UsbId id);

} // namespace canalusb::libusb_backend
