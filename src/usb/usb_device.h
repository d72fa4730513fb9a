// The opened adapter held inside a channel.
#pragma once

#include <cstdint>

#include "usb/usb_platform.h"

namespace canalusb {

inline constexpr uint32_t DEVICE_PATH_CHARS = 260;
inline constexpr uint32_t DEVICE_PATH_BYTES = DEVICE_PATH_CHARS * 2;

struct UsbDevice {
  int32_t deviceOpen = 0; // nonzero while both handles are open
  InterfaceHandle interfaceHandle = nullptr;
  DeviceFileHandle fileHandle = nullptr;
  char16_t devicePath[DEVICE_PATH_CHARS] = {};
};

} // namespace canalusb
