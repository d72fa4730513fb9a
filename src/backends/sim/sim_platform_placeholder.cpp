// A platform without a USB stack: the interface list is always empty.
#include "usb/usb_platform.h"

namespace canalusb {
namespace {

// Keeps no state. Since no path is ever listed, no file or interface handle is ever given out:
// opening fails with file-not-found, and calls that take a handle fail or do nothing, whatever
// they are passed.
class SimPlaceholderPlatform final : public UsbPlatform {
public:
  // The 1 counts the single terminator that getInterfaceList() writes.
  uint32_t getInterfaceListSize(uint32_t *lengthOut) override {
    *lengthOut = 1;
    return CR_SUCCESS_CODE;
  }
  uint32_t getInterfaceList(char16_t *buffer, uint32_t length) override {
    if (length < 1) {
      return CR_BUFFER_SMALL_CODE;
    }
    buffer[0] = 0;
    return CR_SUCCESS_CODE;
  }
  // Unlike SimPlatform, returns the default for every code, success included.
  uint32_t mapCrToWin32Error(uint32_t, uint32_t defaultError) override { return defaultError; }
  UsbResult openDeviceFile(const char16_t *, DeviceFileHandle *) override {
    return UsbResult::failure(WIN32_ERROR_FILE_NOT_FOUND);
  }
  void closeDeviceFile(DeviceFileHandle) override {}
  UsbResult initialize(DeviceFileHandle, InterfaceHandle *) override {
    return UsbResult::failure(WIN32_ERROR_INVALID_HANDLE);
  }
  void free(InterfaceHandle) override {}
  UsbResult controlTransfer(InterfaceHandle, const SetupPacket &, uint8_t *, uint32_t,
                            uint32_t *) override {
    return UsbResult::failure(WIN32_ERROR_INVALID_HANDLE);
  }
  UsbResult setPipePolicy(InterfaceHandle, uint8_t, uint32_t, uint32_t, const void *) override {
    return UsbResult::failure(WIN32_ERROR_INVALID_HANDLE);
  }
  // Fails without touching the buffer or the byte count.
  UsbResult readPipe(InterfaceHandle, uint8_t, uint8_t *, uint32_t, uint32_t *) override {
    return UsbResult::failure(WIN32_ERROR_BAD_COMMAND);
  }
  UsbResult writePipe(InterfaceHandle, uint8_t, const uint8_t *, uint32_t, uint32_t *) override {
    return UsbResult::failure(WIN32_ERROR_BAD_COMMAND);
  }
};

} // namespace

UsbPlatform &defaultUsbPlatform() {
  // Built on the first call and shared by all callers until the program ends.
  static SimPlaceholderPlatform platform;
  return platform;
}

} // namespace canalusb
