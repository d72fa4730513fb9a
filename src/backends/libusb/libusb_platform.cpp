// The UsbPlatform of libcanalusb on systems with libusb-1.0: adapters are listed under
// Windows-form interface paths, so discovery and the rest of the transport run unchanged.
#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "backends/libusb/adapter_device.h"
#include "backends/libusb/libusb_session.h"
#include "backends/libusb/pipe_transfers.h"
#include "usb/usb_platform.h"

namespace canalusb {
namespace {

using namespace libusb_backend;

constexpr uint32_t CR_OUT_OF_MEMORY_CODE = 0x02;
constexpr uint32_t CR_INVALID_POINTER_CODE = 0x03;
constexpr uint32_t WIN32_ERROR_INSUFFICIENT_BUFFER = 122;

// Lists afresh on each call. Without a session the result is empty, so callers can't tell a libusb
// that failed to start from a bus with no adapter.
std::vector<std::u16string> presentAdapters() {
  const LibusbSession::Use session = LibusbSession::use();
  if (!session) {
    return {};
  }
  std::vector<std::u16string> paths = session->listing().list(*session);
  if (paths.empty()) {
    // Must be set while this Use is still alive: its destructor reads the mark, and may then end
    // the session so that the next call scans again.
    session->listedNoAdapter();
  }
  return paths;
}

// Units of the block: each path with its terminator, then the empty string that ends it.
uint32_t blockLength(const std::vector<std::u16string> &paths) {
  // Starts at 1 for the closing empty string: paths of 5 and 7 units need 1 + 6 + 8 = 15, and an
  // empty list needs 1.
  size_t units = 1;
  for (const std::u16string &path : paths) {
    units += path.size() + 1;
  }
  return static_cast<uint32_t>(units);
}

// The handle carries no type, so this cast is valid only for a pointer that openDeviceFile gave
// out; interfaceOf relies on initialize in the same way.
AdapterDevice *deviceOf(DeviceFileHandle file) {
  return static_cast<AdapterDevice *>(file);
}
AdapterInterface *interfaceOf(InterfaceHandle handle) {
  return static_cast<AdapterInterface *>(handle);
}

// Holds no state of its own: sessions, devices and interfaces live behind the functions it
// forwards to. Listing and opening turn standard exceptions into error codes, so those don't reach
// the caller.
class LibusbPlatform final : public UsbPlatform {
public:
  // The size is a snapshot, since getInterfaceList lists again. An adapter plugged in between the
  // two calls can make the block outgrow the buffer, which that call reports as
  // CR_BUFFER_SMALL_CODE.
  uint32_t getInterfaceListSize(uint32_t *lengthOut) override {
    if (lengthOut == nullptr) {
      return CR_INVALID_POINTER_CODE;
    }
    try {
      *lengthOut = blockLength(presentAdapters());
      return CR_SUCCESS_CODE;
    } catch (const std::exception &) {
      return CR_OUT_OF_MEMORY_CODE;
    }
  }

  uint32_t getInterfaceList(char16_t *buffer, uint32_t length) override {
    if (buffer == nullptr) {
      return CR_INVALID_POINTER_CODE;
    }
    try {
      const std::vector<std::u16string> paths = presentAdapters();
      // Compared before the first write, so a buffer that is too small stays untouched. Both sides
      // count char16_t units, terminators included, not bytes.
      if (blockLength(paths) > length) {
        return CR_BUFFER_SMALL_CODE;
      }
      // The copy returns the position after the path, where its terminator goes. With no paths the
      // loop writes nothing and the block is the single final zero.
      for (const std::u16string &path : paths) {
        buffer = std::copy(path.begin(), path.end(), buffer);
        *buffer++ = 0;
      }
      *buffer = 0;
      return CR_SUCCESS_CODE;
    } catch (const std::exception &) {
      return CR_OUT_OF_MEMORY_CODE;
    }
  }

  // Codes without a case of their own, CR_INVALID_POINTER_CODE among them, come back as the
  // caller's defaultError.
  uint32_t mapCrToWin32Error(uint32_t crCode, uint32_t defaultError) override {
    switch (crCode) {
    case CR_SUCCESS_CODE:
      return WIN32_ERROR_SUCCESS;
    case CR_OUT_OF_MEMORY_CODE:
      return WIN32_ERROR_NOT_ENOUGH_MEMORY;
    case CR_BUFFER_SMALL_CODE:
      return WIN32_ERROR_INSUFFICIENT_BUFFER;
    default:
      return defaultError;
    }
  }

  UsbResult openDeviceFile(const char16_t *path, DeviceFileHandle *fileOut) override {
    if (path == nullptr || fileOut == nullptr) {
      return UsbResult::failure(WIN32_ERROR_INVALID_PARAMETER);
    }
    try {
      // Opening into a local leaves the caller's handle unwritten on failure; initialize does the
      // same with its interface.
      AdapterDevice *device = nullptr;
      const UsbResult opened = openAdapter(path, &device);
      if (opened.ok) {
        *fileOut = device;
      }
      return opened;
    } catch (const std::exception &) {
      return UsbResult::failure(WIN32_ERROR_NOT_ENOUGH_MEMORY);
    }
  }

  // usbfs refuses a user without access to the device node; a claimed interface is busy.
  const char *openFailureCause(uint32_t error) const override {
    switch (error) {
    case WIN32_ERROR_ACCESS_DENIED:
      return "permission denied: see the udev rule in docs/linux.md";
    case WIN32_ERROR_BUSY:
      return "the adapter is in use by another program";
    default:
      return UsbPlatform::openFailureCause(error);
    }
  }

  void closeDeviceFile(DeviceFileHandle file) override { closeAdapter(deviceOf(file)); }

  UsbResult initialize(DeviceFileHandle file, InterfaceHandle *interfaceOut) override {
    AdapterInterface *interface = nullptr;
    const UsbResult initialised = initializeInterface(deviceOf(file), &interface);
    if (initialised.ok) {
      *interfaceOut = interface;
    }
    return initialised;
  }

  void free(InterfaceHandle handle) override { freeInterface(interfaceOf(handle)); }

  UsbResult controlTransfer(InterfaceHandle handle, const SetupPacket &setup, uint8_t *buffer,
                            uint32_t length, uint32_t *transferred) override {
    // The qualification is needed: inside the class the plain name finds this member first, and
    // since the interface pointer converts back to a handle, the method would call itself without
    // end. The pipe methods below are qualified for the same reason.
    return libusb_backend::controlTransfer(interfaceOf(handle), setup, buffer, length, transferred);
  }

  UsbResult setPipePolicy(InterfaceHandle handle, uint8_t pipe, uint32_t policy,
                          uint32_t valueLength, const void *value) override {
    return libusb_backend::setPipePolicy(interfaceOf(handle), pipe, policy, valueLength, value);
  }

  UsbResult readPipe(InterfaceHandle handle, uint8_t pipe, uint8_t *buffer, uint32_t length,
                     uint32_t *transferred) override {
    return libusb_backend::readPipe(interfaceOf(handle), pipe, buffer, length, transferred);
  }

  UsbResult writePipe(InterfaceHandle handle, uint8_t pipe, const uint8_t *buffer, uint32_t length,
                      uint32_t *transferred) override {
    return libusb_backend::writePipe(interfaceOf(handle), pipe, buffer, length, transferred);
  }
};

} // namespace

// The first call creates the platform, and the language makes that initialisation safe when
// several threads arrive together; later calls return the same object.
UsbPlatform &defaultUsbPlatform() {
  // Never destroyed: workers of channels an application leaves open at exit still call it.
  static LibusbPlatform *const platform = new LibusbPlatform();
  return *platform;
}

} // namespace canalusb
