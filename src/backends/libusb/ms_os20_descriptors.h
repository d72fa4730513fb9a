// Reading the Microsoft OS 2.0 descriptors by which a device names its device-interface class.
//
// The BOS descriptor may carry a platform capability with the MS OS 2.0 UUID; its data tells
// which vendor request returns the descriptor set. The set may hold registry properties
// DeviceInterfaceGUID (REG_SZ) or DeviceInterfaceGUIDs (REG_MULTI_SZ) for interface 0. Both
// parsers take untrusted bytes and check every length against the buffer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace canalusb::libusb_backend {

inline constexpr uint8_t USB_DESCRIPTOR_TYPE_BOS = 0x0F;
inline constexpr uint16_t BOS_HEADER_LENGTH = 5;
// wIndex of the vendor request that returns the MS OS 2.0 descriptor set.
inline constexpr uint16_t MS_OS_20_DESCRIPTOR_INDEX = 7;

struct DescriptorSetRequest {
  uint8_t vendorCode;   // bRequest of the vendor request
  uint16_t totalLength; // wLength of the vendor request
};

// The total length announced by a BOS header, or nullopt when the header is malformed.
std::optional<uint16_t> bosTotalLength(std::span<const uint8_t> header);

// The descriptor-set request announced by a complete BOS descriptor, or nullopt when it
// announces none (or is malformed). Of several sets, the one for the newest Windows version
// is taken.
std::optional<DescriptorSetRequest> findDescriptorSetRequest(std::span<const uint8_t> bos);

// True when the descriptor set gives interface 0 (or the whole device) the device-interface
// class guidText, written with braces, compared without regard to case.
bool descriptorSetNamesInterfaceClass(std::span<const uint8_t> set, std::string_view guidText);

} // namespace canalusb::libusb_backend
