// An opened adapter (the device file of the seam) and its claimed interface 0 (the interface
// handle).
#pragma once

#include <libusb.h>

#include <atomic>
#include <cstdint>
#include <string_view>

#include "backends/libusb/bulk_in_stream.h"
#include "backends/libusb/device_events.h"
#include "backends/libusb/libusb_session.h"
#include "usb/usb_platform.h"

namespace canalusb::libusb_backend {

struct AdapterInterface;

struct AdapterDevice {
  LibusbSession *session; // which listed the adapter, and counts it open
  DeviceEvents *events;   // the adapter's own context, on which handle was opened
  libusb_device_handle *handle;
  AdapterInterface *interface = nullptr; // at most one at a time
};

struct AdapterInterface {
  explicit AdapterInterface(AdapterDevice &owner)
      : device(owner), in(owner.events->eventTurns(), owner.handle, IN_ENDPOINT) {}

  static constexpr uint8_t IN_ENDPOINT = 0x81;
  static constexpr uint8_t OUT_ENDPOINT = 0x01;

  AdapterDevice &device;
  BulkInStream in;
  // Pipe time-outs in milliseconds; 0 waits without limit, as WinUSB's default.
  std::atomic<uint32_t> inTimeoutMs{0};
  std::atomic<uint32_t> outTimeoutMs{0};
};

// Opens the adapter listed under path, on a libusb context of its own (device_events.h),
// detaching a kernel driver from interface 0 for as long as it stays open, and claims
// interface 0.
UsbResult openAdapter(std::u16string_view path, AdapterDevice **out);
void closeAdapter(AdapterDevice *device);

UsbResult initializeInterface(AdapterDevice *device, AdapterInterface **out);
void freeInterface(AdapterInterface *interface);

} // namespace canalusb::libusb_backend
