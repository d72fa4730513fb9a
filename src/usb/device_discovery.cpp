#include "usb/device_discovery.h"

namespace canalusb {

HRESULT_T findDevicePath(UsbPlatform &, char16_t *, uint32_t, const char16_t *) {
  return NOT_FOUND_RESULT;
}

HRESULT_T openDevice(UsbPlatform &, UsbDevice &device, const char16_t *) {
  device.deviceOpen = 0;
  return NOT_FOUND_RESULT;
}

void closeDevice(UsbPlatform &, UsbDevice &) {}

} // namespace canalusb
