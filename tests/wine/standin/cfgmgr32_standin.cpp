// A stand-in for cfgmgr32.dll: the interface list of the adapter class is the device-file
// list of the stand-in winusb.dll. Any other class lists nothing; the driver's call must ask
// for present interfaces of the whole class, as it does.
#include <windows.h>

#include <cfgmgr32.h>

#include <cstring>

#include "standin_exports.h"
#include "usb/usb_platform.h"

namespace {

constexpr DWORD ERROR_INSUFFICIENT_BUFFER_CODE = 122;

// Compares the whole GUID byte for byte. A null GUID counts as some other class, so both queries
// answer it with an empty list instead of an error.
bool isAdapterClass(const GUID *guid) {
  return guid != nullptr && std::memcmp(guid, canalusb::ADAPTER_CLASS_GUID_BYTES,
                                        sizeof(canalusb::ADAPTER_CLASS_GUID_BYTES)) == 0;
}

// Shared by the size query and the list query, so both refuse the same arguments with the same
// code. The flags are compared for equality, so the present flag combined with another bit is
// refused too.
CONFIGRET checkQuery(DEVINSTID_W deviceId, ULONG flags) {
  if (deviceId != nullptr) {
    return CR_INVALID_DEVICE_ID;
  }
  if (flags != CM_GET_DEVICE_INTERFACE_LIST_PRESENT) {
    return CR_INVALID_FLAG;
  }
  return CR_SUCCESS;
}

} // namespace

extern "C" {

CONFIGRET WINAPI CM_Get_Device_Interface_List_SizeW(PULONG pulLen, LPGUID InterfaceClassGuid,
                                                    DEVINSTID_W pDeviceID, ULONG ulFlags) {
  if (pulLen == nullptr) {
    return CR_INVALID_POINTER;
  }
  if (const CONFIGRET cr = checkQuery(pDeviceID, ulFlags); cr != CR_SUCCESS) {
    return cr;
  }
  // An empty list still takes one character, its terminator. The size reported here is 1, which is
  // just what CM_Get_Device_Interface_ListW needs for such a class.
  if (!isAdapterClass(InterfaceClassGuid)) {
    *pulLen = 1;
    return CR_SUCCESS;
  }
  const ULONG length = canalusbStandinDeviceFileList(nullptr, 0);
  if (length == 0) {
    return CR_FAILURE;
  }
  *pulLen = length;
  return CR_SUCCESS;
}

CONFIGRET WINAPI CM_Get_Device_Interface_ListW(LPGUID InterfaceClassGuid, DEVINSTID_W pDeviceID,
                                               PWCHAR Buffer, ULONG BufferLen, ULONG ulFlags) {
  if (Buffer == nullptr) {
    return CR_INVALID_POINTER;
  }
  if (const CONFIGRET cr = checkQuery(pDeviceID, ulFlags); cr != CR_SUCCESS) {
    return cr;
  }
  if (!isAdapterClass(InterfaceClassGuid)) {
    if (BufferLen < 1) {
      return CR_BUFFER_SMALL;
    }
    Buffer[0] = L'\0';
    return CR_SUCCESS;
  }
  // The block is copied only when it fits, but its full length comes back either way. If the list
  // grew after the size query, Buffer stays untouched and the caller gets CR_BUFFER_SMALL, its cue
  // to ask for the size again.
  const ULONG length = canalusbStandinDeviceFileList(Buffer, BufferLen);
  if (length == 0) {
    return CR_FAILURE;
  }
  return length <= BufferLen ? CR_SUCCESS : CR_BUFFER_SMALL;
}

// Codes without a case here, such as CR_INVALID_FLAG or CR_FAILURE, come back as the caller's own
// DefaultErr.
DWORD WINAPI CM_MapCrToWin32Err(CONFIGRET CmReturnCode, DWORD DefaultErr) {
  switch (CmReturnCode) {
  case CR_SUCCESS:
    return ERROR_SUCCESS;
  case CR_OUT_OF_MEMORY:
    return ERROR_NOT_ENOUGH_MEMORY;
  case CR_BUFFER_SMALL:
    return ERROR_INSUFFICIENT_BUFFER_CODE;
  default:
    return DefaultErr;
  }
}

} // extern "C"
