// Finding the adapter whose serial matches among the present interfaces, and opening it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "usb/usb_device.h"
#include "usb/usb_platform.h"
#include "usb/win32_codes.h"

namespace canalusb {

// The interface paths of the present adapters, in the order the platform lists them; a
// negative HRESULT when the list cannot be fetched, with paths left empty.
HRESULT_T listInterfacePaths(UsbPlatform &platform, std::vector<std::u16string> &paths);

// Searches the interface list for the serial (8 units; "00000000" and "ED000200" take the
// first adapter). On success devicePath holds the path; capacity is in bytes.
HRESULT_T findDevicePath(UsbPlatform &platform, char16_t *devicePath, uint32_t capacityBytes,
                         const char16_t *serial);
// Opens the matching adapter into device; 0 with deviceOpen set, or a negative HRESULT with
// nothing left open.
HRESULT_T openDevice(UsbPlatform &platform, UsbDevice &device, const char16_t *serial);
// Releases an open device; does nothing when it is not open.
void closeDevice(UsbPlatform &platform, UsbDevice &device);

} // namespace canalusb
