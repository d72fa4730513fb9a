// The descriptors of an emulated USB device: an adapter (vendor interface 0 with bulk 0x01 OUT
// and 0x81 IN of 64 bytes), optionally announcing its class in an MS OS 2.0 descriptor set,
// and look-alikes that differ in one detail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace canalusb::umockdev_test {

using Bytes = std::vector<uint8_t>;

inline constexpr uint8_t MS_OS_20_VENDOR_CODE = 0x5A;
inline constexpr char ADAPTER_CLASS_GUID[] = "{FD361109-858D-4F6F-81EE-AAB5D6CBF06B}";

struct DeviceShape {
  uint16_t vendorId = 0x1209;
  uint16_t productId = 0x0001;
  uint16_t bcdUsb = 0x0201;
  uint8_t interfaceClass = 0xFF;
  std::optional<std::u16string> serial = u"A1B2C3D4"; // nullopt: no serial string
  // The descriptor set's registry property: "DeviceInterfaceGUIDs" (REG_MULTI_SZ) or
  // "DeviceInterfaceGUID" (REG_SZ); empty for a BOS without the MS OS 2.0 capability.
  std::string guidProperty = "DeviceInterfaceGUIDs";
  std::string interfaceGuid = ADAPTER_CLASS_GUID;
};

Bytes deviceDescriptor(const DeviceShape &shape);
Bytes configurationDescriptor(const DeviceShape &shape);
// The string descriptor at index (0: the language list); nullopt when there is none.
std::optional<Bytes> stringDescriptor(const DeviceShape &shape, uint8_t index);
// The BOS descriptor (USB 2.0 extension, and the MS OS 2.0 platform capability when the
// shape has a guid property); nullopt below USB 2.01.
std::optional<Bytes> bosDescriptor(const DeviceShape &shape);
Bytes msOs20DescriptorSet(const DeviceShape &shape);

std::string hex(const Bytes &bytes);

} // namespace canalusb::umockdev_test
