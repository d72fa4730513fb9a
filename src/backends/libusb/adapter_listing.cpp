/*
 * Decides which devices on the bus are adapters and gives each an interface path. A pass over
 * libusb's device list picks candidates by configured id or by shape, opens a device only for
 * answers not yet held, and rebuilds the listing in location order. What a device answered stays
 * in known_ from pass to pass, matched by device pointer, while listed_ holds the result of the
 * last pass alone. The public methods take the mutex for their whole run, so a pass never overlaps
 * a lookup.
 */
#include "backends/libusb/adapter_listing.h"

#include <algorithm>
#include <optional>

#include "backends/libusb/interface_path.h"
#include "backends/libusb/libusb_errors.h"
#include "backends/libusb/libusb_session.h"
#include "backends/libusb/ms_os20_descriptors.h"
#include "backends/libusb/system_records.h"
#include "backends/libusb/transfer_runner.h"
#include "backends/libusb/usb_id_list.h"
#include "platform/diag_log.h"
#include "usb/usb_platform.h"

namespace canalusb::libusb_backend {
namespace {

// Requests made while listing are small; a device that does not answer them promptly is not
// worth a long wait of every open.
constexpr unsigned LISTING_REQUEST_TIMEOUT_MS = 1000;
constexpr uint16_t LANGUAGE_EN_US = 0x0409;
constexpr uint16_t BCD_USB_WITH_BOS = 0x0201;
constexpr uint8_t VENDOR_SPECIFIC_CLASS = 0xFF;
constexpr uint8_t ADAPTER_OUT_ENDPOINT = 0x01;
constexpr uint8_t ADAPTER_IN_ENDPOINT = 0x81;
constexpr size_t MAX_PORT_DEPTH = 7;
// bmRequestType: device to host, vendor request, recipient device.
constexpr uint8_t VENDOR_REQUEST_TO_HOST = 0xC0;

// How a device qualifies: configuredId is enough by itself, while descriptorSet means that only
// the shape fits and the device's descriptor set must still confirm it.
enum class Route { none, configuredId, descriptorSet };

UsbLocation locationOf(libusb_device *device) {
  UsbLocation location;
  location.bus = libusb_get_bus_number(device);
  uint8_t ports[MAX_PORT_DEPTH] = {};
  const int count = libusb_get_port_numbers(device, ports, MAX_PORT_DEPTH);
  // With no port numbers, or an error, ports stays empty and the location has only bus and
  // address.
  if (count > 0) {
    location.ports.assign(ports, ports + count);
  }
  location.address = libusb_get_device_address(device);
  return location;
}

bool isBulkEndpoint(const libusb_endpoint_descriptor &endpoint, uint8_t address) {
  return endpoint.bEndpointAddress == address &&
         (endpoint.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) == LIBUSB_TRANSFER_TYPE_BULK;
}

// Read from the cached configuration descriptor: no request reaches the device.
bool hasAdapterInterface(libusb_device *device) {
  libusb_config_descriptor *config = nullptr;
  // Only the first configuration is looked at, and below only the first alternate setting of
  // interface 0.
  if (libusb_get_config_descriptor(device, 0, &config) != LIBUSB_SUCCESS) {
    return false;
  }
  bool found = false;
  for (uint8_t i = 0; i < config->bNumInterfaces && !found; ++i) {
    const libusb_interface &interface = config->interface[i];
    if (interface.num_altsetting < 1) {
      continue;
    }
    const libusb_interface_descriptor &setting = interface.altsetting[0];
    if (setting.bInterfaceNumber != 0 || setting.bInterfaceClass != VENDOR_SPECIFIC_CLASS) {
      continue;
    }
    bool out = false;
    bool in = false;
    for (uint8_t e = 0; e < setting.bNumEndpoints; ++e) {
      // Endpoints may come in any order, so each flag stays set once found; both must turn up in
      // the same setting.
      out = out || isBulkEndpoint(setting.endpoint[e], ADAPTER_OUT_ENDPOINT);
      in = in || isBulkEndpoint(setting.endpoint[e], ADAPTER_IN_ENDPOINT);
    }
    found = out && in;
  }
  libusb_free_config_descriptor(config);
  return found;
}

Route routeOf(libusb_device *device, const libusb_device_descriptor &descriptor,
              const std::vector<UsbId> &ids) {
  // Tested first, so a configured device needs neither the shape nor a descriptor set.
  if (containsUsbId(ids, {descriptor.idVendor, descriptor.idProduct})) {
    return Route::configuredId;
  }
  if (descriptor.bcdUSB >= BCD_USB_WITH_BOS && hasAdapterInterface(device)) {
    return Route::descriptorSet;
  }
  return Route::none;
}

// The request value carries the type in its high byte and the index in its low byte: a string
// descriptor (type 3) with index 2 is asked for as 0x0302. Callers take the result as the number
// of bytes received.
int getDescriptor(LibusbSession &session, libusb_device_handle *handle, uint8_t type, uint8_t index,
                  uint16_t language, uint8_t *data, uint16_t length) {
  return runControlTransfer(session.eventTurns(), handle, LIBUSB_ENDPOINT_IN,
                            LIBUSB_REQUEST_GET_DESCRIPTOR, static_cast<uint16_t>(type << 8 | index),
                            language, data, length, LISTING_REQUEST_TIMEOUT_MS);
}

std::optional<std::vector<uint8_t>> requestBos(LibusbSession &session,
                                               libusb_device_handle *handle) {
  // The full length is known only from the header, so the header is read alone first and the whole
  // descriptor in a second request.
  uint8_t header[BOS_HEADER_LENGTH] = {};
  if (getDescriptor(session, handle, USB_DESCRIPTOR_TYPE_BOS, 0, 0, header, sizeof header) !=
      static_cast<int>(sizeof header)) {
    return std::nullopt;
  }
  const std::optional<uint16_t> total = bosTotalLength(header);
  if (!total) {
    return std::nullopt;
  }
  std::vector<uint8_t> bos(*total);
  const int length =
      getDescriptor(session, handle, USB_DESCRIPTOR_TYPE_BOS, 0, 0, bos.data(), *total);
  if (length < static_cast<int>(BOS_HEADER_LENGTH)) {
    return std::nullopt;
  }
  // Cut to what arrived, so that the zero fill after a short answer is not parsed as descriptor
  // data.
  bos.resize(static_cast<size_t>(length));
  return bos;
}

// Asks for the descriptor set that the BOS descriptor announces (asking for the BOS
// descriptor first when the system keeps no copy of it).
bool announcesAdapterClass(LibusbSession &session, libusb_device_handle *handle,
                           std::optional<std::vector<uint8_t>> bos) {
  if (!bos) {
    bos = requestBos(session, handle);
  }
  const std::optional<DescriptorSetRequest> request =
      bos ? findDescriptorSetRequest(*bos) : std::nullopt;
  if (!request) {
    return false;
  }
  std::vector<uint8_t> set(request->totalLength);
  const int setLength = runControlTransfer(
      session.eventTurns(), handle, VENDOR_REQUEST_TO_HOST, request->vendorCode, 0,
      MS_OS_20_DESCRIPTOR_INDEX, set.data(), request->totalLength, LISTING_REQUEST_TIMEOUT_MS);
  // A failed or empty answer counts as a no, which listLocked keeps while the device stays
  // present.
  if (setLength <= 0) {
    return false;
  }
  return descriptorSetNamesInterfaceClass({set.data(), static_cast<size_t>(setLength)},
                                          ADAPTER_CLASS_GUID_TEXT);
}

// The serial string descriptor in US English, as Windows asks for it; empty when unreadable.
std::u16string readSerial(LibusbSession &session, libusb_device_handle *handle, uint8_t index) {
  // Index 0 in a device descriptor means that the device has no such string.
  if (index == 0) {
    return {};
  }
  uint8_t buffer[255] = {};
  const int length = getDescriptor(session, handle, LIBUSB_DT_STRING, index, LANGUAGE_EN_US, buffer,
                                   sizeof buffer);
  if (length < 2 || buffer[1] != LIBUSB_DT_STRING) {
    return {};
  }
  // The first byte is the descriptor's own length; the smaller of it and the received length
  // bounds the loop. With an end of 10 the units at 2, 4, 6 and 8 are read; with 9 the last,
  // incomplete unit is left out.
  const int end = std::min<int>(length, buffer[0]);
  std::u16string serial;
  for (int i = 2; i + 1 < end; i += 2) {
    serial.push_back(static_cast<char16_t>(buffer[i] | buffer[i + 1] << 8));
  }
  return serial;
}

// Without a usable serial the instance comes from bus and ports, so the path then follows the port
// the device is plugged into.
std::u16string instanceFor(const std::u16string &serial, const UsbLocation &location) {
  if (serialUsableAsInstance(serial)) {
    return serial;
  }
  return locationInstance(location.bus, location.ports);
}

} // namespace

// Comparing pointers is sound because each entry holds a reference, which keeps libusb from
// reusing the address for another device. The returned reference is good only until known_ next
// grows or shrinks.
AdapterListing::KnownDevice &AdapterListing::known(libusb_device *device) {
  for (KnownDevice &entry : known_) {
    if (entry.device.get() == device) {
      return entry;
    }
  }
  known_.push_back(KnownDevice{referenceTo(device), -1, {}});
  return known_.back();
}

// An entry takes what was learned with it, so a device object that turns up later starts as not
// asked.
void AdapterListing::forgetAbsent(libusb_device *const *present, ssize_t count) {
  std::erase_if(known_, [&](const KnownDevice &entry) {
    return std::find(present, present + count, entry.device.get()) == present + count;
  });
}

void AdapterListing::listLocked(LibusbSession &session) {
  // Emptied before enumerating, so a failed enumeration leaves an empty listing rather than a
  // stale one; known_ is kept.
  listed_.clear();
  libusb_device **list = nullptr;
  const ssize_t count = libusb_get_device_list(session.context(), &list);
  if (count < 0) {
    return;
  }
  // Freeing the list also drops its references, so whatever outlasts this pass takes its own
  // through referenceTo.
  const auto freeList = [](libusb_device **devices) { libusb_free_device_list(devices, 1); };
  const std::unique_ptr<libusb_device *[], decltype(freeList)> devices(list, freeList);
  forgetAbsent(devices.get(), count);
  const std::vector<UsbId> ids = configuredUsbIds();

  std::vector<std::pair<UsbLocation, ListedAdapter>> found;
  for (ssize_t i = 0; i < count; ++i) {
    libusb_device *device = devices[i];
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(device, &descriptor) != LIBUSB_SUCCESS) {
      continue;
    }
    const Route route = routeOf(device, descriptor, ids);
    if (route == Route::none) {
      continue;
    }
    const UsbLocation location = locationOf(device);
    KnownDevice &entry = known(device);
    std::optional<std::vector<uint8_t>> bos;
    if (route == Route::descriptorSet && entry.announcesClass < 0) {
      // The system's record is tried first: one that announces no descriptor set rules the device
      // out without opening it.
      bos = recordedBos(location);
      if (bos && !findDescriptorSetRequest(*bos)) {
        entry.announcesClass = 0; // settled without asking the device
      }
    }
    const bool needClass = route == Route::descriptorSet && entry.announcesClass < 0;
    // An unsettled -1 counts as a possible adapter here. A shape match at -1 is opened, one at 0
    // is not, and one at 1 is opened only while its instance is empty.
    const bool adapter = route == Route::configuredId || entry.announcesClass != 0;
    if (adapter && (needClass || entry.instance.empty())) {
      libusb_device_handle *handle = nullptr;
      const int opened = libusb_open(device, &handle);
      if (opened != LIBUSB_SUCCESS && needClass) {
        // Said here, since the device is then not listed at all and the open only finds no
        // adapter: most often the user has no access to the device node.
        CANALUSB_LOG(Error,
                     "device %04x:%04x at bus %u address %u may be an adapter, but reading its "
                     "descriptor set needs it opened, which failed: Win32 error %u",
                     descriptor.idVendor, descriptor.idProduct, location.bus, location.address,
                     win32FromOpenError(opened));
      }
      if (opened == LIBUSB_SUCCESS) {
        if (needClass) {
          // bos is empty when the system had no record, and the device is then asked for it.
          entry.announcesClass = announcesAdapterClass(session, handle, std::move(bos)) ? 1 : 0;
        }
        if (route == Route::configuredId || entry.announcesClass > 0) {
          // Read while the handle is open anyway, and kept, so later passes need not open this
          // device again.
          entry.instance =
              instanceFor(readSerial(session, handle, descriptor.iSerialNumber), location);
        }
        libusb_close(handle);
      }
    }
    // Covers -1 too: a device that could not be opened is left out of this listing but stays
    // unsettled, so the next pass tries it again.
    if (route == Route::descriptorSet && entry.announcesClass <= 0) {
      continue;
    }
    // A configured device this process may not open is still listed, so that opening it
    // reports the refusal; the system's record of its serial stands in.
    const std::u16string instance =
        entry.instance.empty() ? instanceFor(recordedSerial(location), location) : entry.instance;
    found.push_back(
        {location, ListedAdapter{interfacePath(descriptor.idVendor, descriptor.idProduct, instance),
                                 referenceTo(device)}});
  }

  std::stable_sort(found.begin(), found.end(),
                   [](const auto &a, const auto &b) { return a.first < b.first; });
  // Moved, since a ListedAdapter owns its device reference and cannot be copied.
  for (auto &item : found) {
    listed_.push_back(std::move(item.second));
  }
}

// Enumerates anew on each call and returns copies of the paths, which stay good when a later pass
// rebuilds listed_.
std::vector<std::u16string> AdapterListing::list(LibusbSession &session) {
  platform::MutexLock lock(mutex_);
  listLocked(session);
  std::vector<std::u16string> paths;
  paths.reserve(listed_.size());
  for (const ListedAdapter &entry : listed_) {
    paths.push_back(entry.path);
  }
  return paths;
}

DeviceRef AdapterListing::find(LibusbSession &session, std::u16string_view path) {
  platform::MutexLock lock(mutex_);
  // The first round searches the last listing and, on a miss, lists again; the second searches the
  // fresh result, so a lookup enumerates at most once. A match from the last listing may have been
  // unplugged since; openOnContext then does not find it.
  for (int attempt = 0; attempt < 2; ++attempt) {
    for (const ListedAdapter &entry : listed_) {
      if (entry.path == path) {
        // The caller gets a reference of its own, because the next pass clears listed_ and the one
        // held there.
        return referenceTo(entry.device.get());
      }
    }
    if (attempt == 0) {
      listLocked(session);
    }
  }
  return nullptr;
}

// Both vectors hold device references, so both are emptied. A later pass starts with nothing
// learned and asks the devices again.
void AdapterListing::clear() {
  platform::MutexLock lock(mutex_);
  listed_.clear();
  known_.clear();
}

} // namespace canalusb::libusb_backend
