// Control and bulk transfers on an adapter's interface, with WinUSB's results.
#pragma once

#include <cstdint>

#include "backends/libusb/adapter_device.h"
#include "usb/usb_platform.h"

namespace canalusb::libusb_backend {

// Control transfers give up after WinUSB's default of 5 s.
inline constexpr unsigned CONTROL_TIMEOUT_MS = 5000;

UsbResult controlTransfer(AdapterInterface *interface, const SetupPacket &setup, uint8_t *buffer,
                          uint32_t length, uint32_t *transferred);
UsbResult setPipePolicy(AdapterInterface *interface, uint8_t pipe, uint32_t policy,
                        uint32_t valueLength, const void *value);
UsbResult readPipe(AdapterInterface *interface, uint8_t pipe, uint8_t *buffer, uint32_t length,
                   uint32_t *transferred);
UsbResult writePipe(AdapterInterface *interface, uint8_t pipe, const uint8_t *buffer,
                    uint32_t length, uint32_t *transferred);

} // namespace canalusb::libusb_backend
