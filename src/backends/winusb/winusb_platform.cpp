// The native Windows platform: the Configuration Manager lists the adapters, the interface
// path is opened as a file, and WinUSB carries every transfer, synchronously.
#include <windows.h>

#include <cfgmgr32.h>
#include <winusb.h>

#include <cstring>

#include "backends/library_hold.h"
#include "usb/usb_platform.h"

// Exported by cfgmgr32.dll and present in mingw-w64's import library, but not declared by its
// cfgmgr32.h.
extern "C" DWORD WINAPI CM_MapCrToWin32Err(CONFIGRET CmReturnCode, DWORD DefaultErr);

namespace canalusb {
namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "interface paths are UTF-16 on Windows");

GUID adapterClassGuid() {
  GUID guid;
  static_assert(sizeof(guid) == sizeof(ADAPTER_CLASS_GUID_BYTES));
  std::memcpy(&guid, ADAPTER_CLASS_GUID_BYTES, sizeof(guid));
  return guid;
}

UsbResult resultOf(BOOL ok) {
  return ok ? UsbResult::success() : UsbResult::failure(static_cast<uint32_t>(GetLastError()));
}

class WinUsbPlatform final : public UsbPlatform {
public:
  uint32_t getInterfaceListSize(uint32_t *lengthOut) override {
    GUID guid = adapterClassGuid();
    ULONG length = 0;
    const CONFIGRET cr = CM_Get_Device_Interface_List_SizeW(&length, &guid, nullptr,
                                                            CM_GET_DEVICE_INTERFACE_LIST_PRESENT);
    *lengthOut = length;
    return cr;
  }

  uint32_t getInterfaceList(char16_t *buffer, uint32_t length) override {
    GUID guid = adapterClassGuid();
    return CM_Get_Device_Interface_ListW(&guid, nullptr, reinterpret_cast<PWCHAR>(buffer), length,
                                         CM_GET_DEVICE_INTERFACE_LIST_PRESENT);
  }

  uint32_t mapCrToWin32Error(uint32_t crCode, uint32_t defaultError) override {
    return CM_MapCrToWin32Err(crCode, defaultError);
  }

  UsbResult openDeviceFile(const char16_t *path, DeviceFileHandle *fileOut) override {
    // WinUSB needs a file opened for overlapped I/O, even for its synchronous calls.
    HANDLE file = CreateFileW(reinterpret_cast<LPCWSTR>(path), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      return UsbResult::failure(static_cast<uint32_t>(GetLastError()));
    }
    *fileOut = file;
    backends::holdLibrary();
    return UsbResult::success();
  }

  void closeDeviceFile(DeviceFileHandle file) override {
    CloseHandle(file);
  }

  UsbResult initialize(DeviceFileHandle file, InterfaceHandle *interfaceOut) override {
    WINUSB_INTERFACE_HANDLE handle = nullptr;
    const BOOL ok = WinUsb_Initialize(file, &handle);
    const UsbResult result = resultOf(ok);
    if (ok) {
      *interfaceOut = handle;
    }
    return result;
  }

  void free(InterfaceHandle handle) override { WinUsb_Free(handle); }

  UsbResult controlTransfer(InterfaceHandle handle, const SetupPacket &setup, uint8_t *buffer,
                            uint32_t length, uint32_t *transferred) override {
    WINUSB_SETUP_PACKET packet{};
    packet.RequestType = setup.requestType;
    packet.Request = setup.request;
    packet.Value = setup.value;
    packet.Index = setup.index;
    packet.Length = setup.length;
    ULONG moved = 0;
    const UsbResult result =
        resultOf(WinUsb_ControlTransfer(handle, packet, buffer, length, &moved, nullptr));
    if (transferred != nullptr) {
      *transferred = moved;
    }
    return result;
  }

  UsbResult setPipePolicy(InterfaceHandle handle, uint8_t pipe, uint32_t policy,
                          uint32_t valueLength, const void *value) override {
    // WinUSB only reads the value, but its prototype takes a non-const pointer.
    return resultOf(
        WinUsb_SetPipePolicy(handle, pipe, policy, valueLength, const_cast<void *>(value)));
  }

  UsbResult readPipe(InterfaceHandle handle, uint8_t pipe, uint8_t *buffer, uint32_t length,
                     uint32_t *transferred) override {
    ULONG moved = 0;
    const UsbResult result =
        resultOf(WinUsb_ReadPipe(handle, pipe, buffer, length, &moved, nullptr));
    if (transferred != nullptr) {
      *transferred = moved;
    }
    return result;
  }

  UsbResult writePipe(InterfaceHandle handle, uint8_t pipe, const uint8_t *buffer, uint32_t length,
                      uint32_t *transferred) override {
    ULONG moved = 0;
    // WinUSB only reads the packet, but its prototype takes a non-const pointer.
    const UsbResult result = resultOf(
        WinUsb_WritePipe(handle, pipe, const_cast<uint8_t *>(buffer), length, &moved, nullptr));
    if (transferred != nullptr) {
      *transferred = moved;
    }
    return result;
  }
};

} // namespace

UsbPlatform &defaultUsbPlatform() {
  // Never destroyed: workers of channels an application leaves open at exit still call it.
  static WinUsbPlatform *const platform = new WinUsbPlatform();
  return *platform;
}

} // namespace canalusb
