// Which USB devices are adapters, and the interface paths they are listed under.
//
// A device is an adapter when its VID:PID is configured (usb_id_list.h), or when it has the
// adapter's shape (USB 2.01 or later, a vendor-class interface 0 with bulk endpoints 0x01 and
// 0x81) and its MS OS 2.0 descriptor set names the adapter class. Whether a device has that
// shape is read from the descriptors the system caches, so a device that is neither is never
// sent a request. What was learned from a device is kept for as long as it stays present.
#pragma once

#include <libusb.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mutex.h"

namespace canalusb::libusb_backend {

class LibusbSession;

// A counted reference to a libusb device.
struct DeviceUnref {
  void operator()(libusb_device *device) const { libusb_unref_device(device); }
};
using DeviceRef = std::unique_ptr<libusb_device, DeviceUnref>;

inline DeviceRef referenceTo(libusb_device *device) {
  return DeviceRef(libusb_ref_device(device));
}

class AdapterListing {
public:
  AdapterListing() = default;
  AdapterListing(const AdapterListing &) = delete;
  AdapterListing &operator=(const AdapterListing &) = delete;

  // The interface paths of the present adapters in bus and port order.
  std::vector<std::u16string> list(LibusbSession &session);
  // The present adapter listed under path (listing again when the path is not among the last
  // listing's); null when there is none.
  DeviceRef find(LibusbSession &session, std::u16string_view path);
  // Releases every device reference held.
  void clear();

private:
  struct KnownDevice {
    DeviceRef device;
    int announcesClass = -1; // -1 not asked yet, 0 no, 1 yes
    std::u16string instance; // empty until the serial has been read
  };
  struct ListedAdapter {
    std::u16string path;
    DeviceRef device;
  };

  void listLocked(LibusbSession &session) REQUIRES(mutex_);
  KnownDevice &known(libusb_device *device) REQUIRES(mutex_);
  void forgetAbsent(libusb_device *const *present, ssize_t count) REQUIRES(mutex_);

  // Held while the bus is enumerated and serials are read; no other lock is taken inside.
  platform::Mutex mutex_;
  std::vector<KnownDevice> known_ GUARDED_BY(mutex_);
  std::vector<ListedAdapter> listed_ GUARDED_BY(mutex_);
};

} // namespace canalusb::libusb_backend
