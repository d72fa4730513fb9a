/*
 * Opens an adapter and closes it again, together with its one interface object. Opening looks the
 * path up in the session's listing, finds the same device on a context made for this adapter
 * alone, opens it there and claims interface 0; a failure on the way gives back what was taken
 * before it. Closing stops the IN stream first, then lets go of the interface, the handle, the
 * events and the session's count.
 */
#include "backends/libusb/adapter_device.h"

#include <memory>
#include <new>

#include "backends/library_hold.h"
#include "backends/libusb/libusb_errors.h"

namespace canalusb::libusb_backend {
namespace {

constexpr int ADAPTER_INTERFACE = 0;

// Opens, on context, the device that listed stands for in the listing's context: the same bus
// and address. LIBUSB_ERROR_NO_DEVICE when it is gone meanwhile.
int openOnContext(libusb_context *context, libusb_device *listed, libusb_device_handle **handle) {
  libusb_device **devices = nullptr;
  const ssize_t count = libusb_get_device_list(context, &devices);
  if (count < 0) {
    return static_cast<int>(count);
  }
  int opened = LIBUSB_ERROR_NO_DEVICE;
  for (ssize_t i = 0; i < count; ++i) {
    // The two device objects belong to different contexts, so their pointers never match; bus
    // number and address identify the device instead.
    if (libusb_get_bus_number(devices[i]) == libusb_get_bus_number(listed) &&
        libusb_get_device_address(devices[i]) == libusb_get_device_address(listed)) {
      opened = libusb_open(devices[i], handle);
      break;
    }
  }
  // Drops the list's references as well. An opened handle holds its own reference, so its device
  // outlives the list.
  libusb_free_device_list(devices, 1);
  return opened;
}

} // namespace

UsbResult openAdapter(std::u16string_view path, AdapterDevice **out) {
  const LibusbSession::Use session = LibusbSession::use();
  if (!session) {
    return UsbResult::failure(WIN32_ERROR_FILE_NOT_FOUND);
  }
  const DeviceRef listed = session->listing().find(*session, path);
  if (!listed) {
    return UsbResult::failure(WIN32_ERROR_FILE_NOT_FOUND);
  }
  std::unique_ptr<DeviceEvents> events(DeviceEvents::create());
  if (!events) {
    return UsbResult::failure(WIN32_ERROR_NOT_ENOUGH_MEMORY);
  }
  libusb_device_handle *handle = nullptr;
  const int opened = openOnContext(events->context(), listed.get(), &handle);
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
  // events stays the owner until nothing can fail any more, so an early return deletes it after
  // the handle on its context is closed.
  auto *adapter = new (std::nothrow) AdapterDevice{&*session, events.get(), handle};
  if (adapter == nullptr) {
    (void)libusb_release_interface(handle, ADAPTER_INTERFACE);
    libusb_close(handle);
    return UsbResult::failure(WIN32_ERROR_NOT_ENOUGH_MEMORY);
  }
  session->deviceOpened();
  backends::holdLibrary();
  (void)events.release();
  *out = adapter;
  return UsbResult::success();
}

void closeAdapter(AdapterDevice *device) {
  if (device == nullptr) {
    return;
  }
  // Must come first: the stream's transfers use both the handle and the events, which go next.
  freeInterface(device->interface);
  (void)libusb_release_interface(device->handle, ADAPTER_INTERFACE);
  libusb_close(device->handle);
  delete device->events;
  device->session->deviceClosed();
  delete device;
}

UsbResult initializeInterface(AdapterDevice *device, AdapterInterface **out) {
  if (device == nullptr || out == nullptr) {
    return UsbResult::failure(WIN32_ERROR_INVALID_HANDLE);
  }
  // One interface object at a time; freeInterface clears the pointer, after which another can be
  // made.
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
  // Waits until libusb has returned every transfer. The stream's destructor calls stop() again,
  // which then returns at once.
  interface->in.stop();
  interface->device.interface = nullptr;
  delete interface;
}

} // namespace canalusb::libusb_backend
