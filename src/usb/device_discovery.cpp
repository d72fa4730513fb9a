// Finding the adapter among the present interfaces of its class, and opening it.
#include "usb/device_discovery.h"

#include <memory>
#include <new>

#include "platform/diag_log.h"
#include "platform/utf16_text.h"

namespace canalusb {
namespace {

// Every interface path is split at "#"; the third piece carries the adapter's serial.
constexpr char16_t PATH_SEPARATOR = u'#';
constexpr int SERIAL_PIECE = 3;
// Requested serials that take the first adapter listed (compared case-sensitively).
constexpr const char16_t *WILDCARD_SERIALS[] = {u"00000000", u"ED000200"};

constexpr HRESULT_T E_FAIL_RESULT = static_cast<HRESULT_T>(0x80004005u);
constexpr HRESULT_T E_INVALIDARG_RESULT = static_cast<HRESULT_T>(0x80070057u);

// A failed operation must never read as success, even when it reported error 0.
HRESULT_T failureResult(uint32_t error) {
  const HRESULT_T result = hresultFromWin32(error);
  return result < 0 ? result : E_FAIL_RESULT;
}

HRESULT_T crFailureResult(UsbPlatform &platform, uint32_t crCode) {
  return failureResult(platform.mapCrToWin32Error(crCode, WIN32_ERROR_INVALID_DATA));
}

bool isWildcard(const char16_t *serial) {
  for (const char16_t *wildcard : WILDCARD_SERIALS) {
    if (text::equals(serial, wildcard)) {
      return true;
    }
  }
  return false;
}

using UnitBuffer = std::unique_ptr<char16_t[]>;

// A zero-filled block of UTF-16 units; null when memory ran out.
UnitBuffer allocateUnits(size_t units) {
  return UnitBuffer(new (std::nothrow) char16_t[units]());
}

// The serial piece of path, using scratch (DEVICE_PATH_CHARS units) for the split copy; null
// when the path has fewer than three pieces. Paths longer than 259 units are cut first.
const char16_t *serialPiece(const char16_t *path, char16_t *scratch) {
  text::copyBounded(scratch, DEVICE_PATH_CHARS, path);
  char16_t *context = nullptr;
  char16_t *piece = text::tokenize(scratch, PATH_SEPARATOR, &context);
  for (int n = 1; piece != nullptr && n < SERIAL_PIECE; ++n) {
    piece = text::tokenize(nullptr, PATH_SEPARATOR, &context);
  }
  return piece;
}

// The interface list, fetched anew while it grows between the size and the list query.
// On success block holds zero-terminated paths ended by an empty one.
HRESULT_T fetchInterfaceList(UsbPlatform &platform, UnitBuffer &block) {
  for (;;) {
    uint32_t DeviceInterfaceListLength = 0;
    const uint32_t sizeCode = platform.getInterfaceListSize(&DeviceInterfaceListLength);
    if (sizeCode != CR_SUCCESS_CODE) {
      CANALUSB_LOG(Error, "listing the adapters failed: size query answered code %u", sizeCode);
      return crFailureResult(platform, sizeCode);
    }
    // Two spare zero units keep the walk inside the buffer even if a platform returns a
    // block without its final terminators.
    UnitBuffer buffer = allocateUnits(size_t{DeviceInterfaceListLength} + 2);
    if (buffer == nullptr) {
      return E_OUTOFMEMORY_RESULT;
    }
    const uint32_t listCode = platform.getInterfaceList(buffer.get(), DeviceInterfaceListLength);
    if (listCode == CR_SUCCESS_CODE) {
      block = std::move(buffer);
      return S_OK_RESULT;
    }
    if (listCode != CR_BUFFER_SMALL_CODE) {
      CANALUSB_LOG(Error, "listing the adapters failed: list query answered code %u", listCode);
      return crFailureResult(platform, listCode);
    }
  }
}

// "opening adapter SERIAL failed: CAUSE (STEP PATH, Win32 error N)", the cause in words where
// the code tells one.
void logOpenFailure(const UsbPlatform &platform, const char16_t *serial, const char *step,
                    const char16_t *path, uint32_t error) {
  const char *cause = platform.openFailureCause(error);
  CANALUSB_LOG(Error, "opening adapter %s failed: %s (%s %s, Win32 error %u)",
               diag::printable(serial).text, cause != nullptr ? cause : "the system refused", step,
               diag::printable(path).text, error);
}

} // namespace

HRESULT_T listInterfacePaths(UsbPlatform &platform, std::vector<std::u16string> &paths) {
  paths.clear();
  UnitBuffer block;
  if (const HRESULT_T fetched = fetchInterfaceList(platform, block); fetched < 0) {
    return fetched;
  }
  for (const char16_t *path = block.get(); *path != 0; path += text::length(path) + 1) {
    paths.emplace_back(path);
  }
  return S_OK_RESULT;
}

HRESULT_T findDevicePath(UsbPlatform &platform, char16_t *devicePath, uint32_t capacityBytes,
                         const char16_t *serial) {
  if (devicePath == nullptr || serial == nullptr) {
    return E_INVALIDARG_RESULT;
  }
  UnitBuffer block;
  if (const HRESULT_T fetched = fetchInterfaceList(platform, block); fetched < 0) {
    return fetched;
  }
  if (block[0] == 0) {
    CANALUSB_LOG(Error, "no adapter present (serial %s requested)", diag::printable(serial).text);
    return NOT_FOUND_RESULT;
  }
  const UnitBuffer scratch = allocateUnits(DEVICE_PATH_CHARS);
  if (scratch == nullptr) {
    return E_OUTOFMEMORY_RESULT;
  }
  const bool takeFirst = isWildcard(serial);
  const char16_t *match = nullptr;
  unsigned seen = 0; // for the log
  for (const char16_t *path = block.get(); *path != 0; path += text::length(path) + 1) {
    ++seen;
    const char16_t *piece = serialPiece(path, scratch.get());
    if (takeFirst || (piece != nullptr && text::equals(piece, serial))) {
      match = path;
      break;
    }
  }
  if (match == nullptr) {
    CANALUSB_LOG(Error, "no adapter with serial %s among the %u present",
                 diag::printable(serial).text, seen);
    return NOT_FOUND_RESULT;
  }
  CANALUSB_LOG(Info, "adapter for serial %s: %s", diag::printable(serial).text,
               diag::printable(match).text);
  return text::copyBounded(devicePath, capacityBytes / sizeof(char16_t), match)
             ? S_OK_RESULT
             : STRSAFE_E_INSUFFICIENT_BUFFER_RESULT;
}

HRESULT_T openDevice(UsbPlatform &platform, UsbDevice &device, const char16_t *serial) {
  device.deviceOpen = 0;
  const HRESULT_T found = findDevicePath(platform, device.devicePath, DEVICE_PATH_BYTES, serial);
  if (found < 0) {
    return found;
  }
  const UsbResult opened = platform.openDeviceFile(device.devicePath, &device.fileHandle);
  if (!opened.ok) {
    logOpenFailure(platform, serial, "opening the device file", device.devicePath, opened.error);
    device.fileHandle = nullptr;
    return failureResult(opened.error);
  }
  const UsbResult initialized = platform.initialize(device.fileHandle, &device.interfaceHandle);
  if (!initialized.ok) {
    // The reason is taken before closing the file can overwrite it.
    const HRESULT_T result = failureResult(initialized.error);
    logOpenFailure(platform, serial, "initialising WinUSB on", device.devicePath,
                   initialized.error);
    platform.closeDeviceFile(device.fileHandle);
    device.fileHandle = nullptr;
    device.interfaceHandle = nullptr;
    return result;
  }
  device.deviceOpen = 1;
  return found;
}

void closeDevice(UsbPlatform &platform, UsbDevice &device) {
  if (device.deviceOpen == 0) {
    return;
  }
  platform.free(device.interfaceHandle);
  platform.closeDeviceFile(device.fileHandle);
  device.deviceOpen = 0;
  device.interfaceHandle = nullptr;
  device.fileHandle = nullptr;
}

} // namespace canalusb
