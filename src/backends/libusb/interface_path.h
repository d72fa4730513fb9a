// The Windows-form interface path under which an adapter is listed:
//   \\?\usb#vid_VVVV&pid_PPPP#INSTANCE#{fd361109-858d-4f6f-81ee-aab5d6cbf06b}
// INSTANCE is the device's serial string, as the matching of serial pieces expects.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace canalusb::libusb_backend {

// Whether a serial can stand as the instance piece: 1 to 126 units of printable ASCII without
// ',' (which Windows also refuses), '#' (the piece separator) and '\'.
bool serialUsableAsInstance(std::u16string_view serial);

// The instance piece for a device without a usable serial: its location, "0&BUS-P1.P2...".
std::u16string locationInstance(uint8_t bus, std::span<const uint8_t> ports);

std::u16string interfacePath(uint16_t vendorId, uint16_t productId, std::u16string_view instance);

} // namespace canalusb::libusb_backend
