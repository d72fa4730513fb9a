#include "backends/libusb/adapter_device.h"

#include <new>

#include "backends/library_hold.h"
#include "backends/libusb/libusb_errors.h"

namespace canalusb::libusb_backend {
namespace {

constexpr int ADAPTER_INTERFACE = 0;

} // namespace

UsbResult openAdapter(std::u16string_view path, AdapterDevice **out) {
  const LibusbSession::Use session = LibusbSession::use();
  if (!session) {
    return UsbResult::failure(WIN32_ERROR_FILE_NOT_FOUND);
  }
  const DeviceRef device = session->listing().find(*session, path);
  if (!device) {
    return UsbResult::failure(WIN32_ERROR_FILE_NOT_FOUND);
  }
  libusb_device_handle *handle = nullptr;
  const int opened = libusb_open(device.get(), &handle);
  if (opened == LIBUSB_ERROR_IO) {
    // usbfs refuses to open the node of a device that is going away (ENODEV), which libusb
    // reports as an I/O error.
    return UsbResult::failure(WIN32_ERROR_FILE_NOT_FOUND);
  }
  if (opened != LIBUSB_SUCCESS) {
    return UsbResult::failure(win32FromOpenError(opened));
  }
  // The kernel driver comes back when the interface is released; not every system has one.
  (void)libusb_set_auto_detach_kernel_driver(handle, 1);
  const int claimed = libusb_claim_interface(handle, ADAPTER_INTERFACE);
  if (claimed != LIBUSB_SUCCESS) {
    libusb_close(handle);
    return UsbResult::failure(win32FromOpenError(claimed));
  }
  auto *adapter = new (std::nothrow) AdapterDevice{&*session, handle};
  if (adapter == nullptr || !session->deviceOpened()) {
    delete adapter;
    (void)libusb_release_interface(handle, ADAPTER_INTERFACE);
    libusb_close(handle);
    return UsbResult::failure(WIN32_ERROR_NOT_ENOUGH_MEMORY);
  }
  backends::holdLibrary();
  *out = adapter;
  return UsbResult::success();
}

void closeAdapter(AdapterDevice *device) {
  if (device == nullptr) {
    return;
  }
  freeInterface(device->interface);
  (void)libusb_release_interface(device->handle, ADAPTER_INTERFACE);
  libusb_close(device->handle);
  device->session->deviceClosed();
  delete device;
}

UsbResult initializeInterface(AdapterDevice *device, AdapterInterface **out) {
  if (device == nullptr || out == nullptr) {
    return UsbResult::failure(WIN32_ERROR_INVALID_HANDLE);
  }
  if (device->interface != nullptr) {
    return UsbResult::failure(WIN32_ERROR_BUSY);
  }
  auto *interface = new (std::nothrow) AdapterInterface(*device);
  if (interface == nullptr) {
    return UsbResult::failure(WIN32_ERROR_NOT_ENOUGH_MEMORY);
  }
  device->interface = interface;
  *out = interface;
  return UsbResult::success();
}

void freeInterface(AdapterInterface *interface) {
  if (interface == nullptr) {
    return;
  }
  interface->in.stop();
  interface->device.interface = nullptr;
  delete interface;
}

} // namespace canalusb::libusb_backend
