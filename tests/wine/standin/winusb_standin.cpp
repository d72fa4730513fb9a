// A stand-in for winusb.dll that drives the hosted simulated adapters. It insists on what
// the real WinUSB needs from its caller: a device file opened for reading and writing, shared
// for both, for overlapped I/O; and synchronous calls (no OVERLAPPED) on the bulk and control
// pipes, since that is how the driver uses it.
#include <windows.h>

#include <winternl.h>
#include <winusb.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "adapter_host.h"
#include "standin_exports.h"

using canalusb::DeviceFileHandle;
using canalusb::InterfaceHandle;
using canalusb::SetupPacket;
using canalusb::UsbResult;
using canalusb::standin::hostedPlatform;

namespace {

// This class and the next each answer with a single 32-bit value, which is why queryFile can use
// one ULONG as the buffer for either.
constexpr ULONG FILE_ACCESS_INFORMATION_CLASS = 8;
constexpr ULONG FILE_MODE_INFORMATION_CLASS = 16;
constexpr ULONG SYNCHRONOUS_IO_MODES = 0x10 | 0x20; // FILE_SYNCHRONOUS_IO_(NON)ALERT
constexpr ACCESS_MASK READ_AND_WRITE_DATA = FILE_READ_DATA | FILE_WRITE_DATA;

using QueryInformationFile = NTSTATUS(NTAPI *)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, ULONG);

bool queryFile(HANDLE file, ULONG infoClass, ULONG *value) {
  static const auto query = reinterpret_cast<QueryInformationFile>(reinterpret_cast<void *>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationFile")));
  IO_STATUS_BLOCK status{};
  return query != nullptr && query(file, &status, value, sizeof(*value), infoClass) == 0;
}

// Refuses a device file that the real WinUSB could not work with, saying why.
bool isUsableDeviceFile(HANDLE file, const std::wstring &path) {
  ULONG mode = 0;
  ULONG access = 0;
  if (!queryFile(file, FILE_MODE_INFORMATION_CLASS, &mode) ||
      !queryFile(file, FILE_ACCESS_INFORMATION_CLASS, &access)) {
    canalusb::standin::setRefusal("the device file cannot be queried");
    return false;
  }
  // Windows sets one of these two mode bits on a handle opened without FILE_FLAG_OVERLAPPED, so a
  // result of 0 means the handle is overlapped.
  if ((mode & SYNCHRONOUS_IO_MODES) != 0) {
    canalusb::standin::setRefusal("the device file was not opened with FILE_FLAG_OVERLAPPED");
    return false;
  }
  // Both bits must be there: a handle with read access alone leaves FILE_READ_DATA after the mask,
  // which differs from the pair and is refused.
  if ((access & READ_AND_WRITE_DATA) != READ_AND_WRITE_DATA) {
    canalusb::standin::setRefusal("the device file was not opened for reading and writing");
    return false;
  }
  // A second reader and writer gets in only if the driver shares both.
  HANDLE probe =
      CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  // The probe itself shares reading and writing, because the caller's handle already holds both
  // and would otherwise make this open fail whatever its own share mode was. Every failure to open
  // is reported as missing sharing.
  if (probe == INVALID_HANDLE_VALUE) {
    canalusb::standin::setRefusal("the device file is not shared for reading and writing");
    return false;
  }
  CloseHandle(probe);
  return true;
}

// Turns a platform result into the WinUSB convention of a BOOL plus the thread's last error. On
// success the last error is left as it was. Callers return its value at once, so that no later
// call can overwrite the error.
BOOL finish(const UsbResult &result) {
  if (!result.ok) {
    SetLastError(result.error);
    return FALSE;
  }
  return TRUE;
}

// The driver calls every pipe synchronously; an OVERLAPPED is refused.
bool refusedAsynchronous(LPOVERLAPPED overlapped) {
  if (overlapped != nullptr) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return true;
  }
  return false;
}

// The simulated device file behind each interface handle, closed again by WinUsb_Free.
std::mutex filesMutex;
// An entry exists from a successful WinUsb_Initialize until WinUsb_Free. Guarded by filesMutex.
std::map<InterfaceHandle, DeviceFileHandle> simulatedFiles;

// Every bulk OUT packet an adapter took since the last reset, in order.
std::mutex outPacketsMutex;
// The position in this vector is the index that canalusbStandinOutPacket takes, across all
// adapters together. Guarded by outPacketsMutex.
std::vector<std::vector<unsigned char>> outPackets;

} // namespace

extern "C" {

BOOL WINAPI WinUsb_Initialize(HANDLE deviceFile, PWINUSB_INTERFACE_HANDLE interfaceOut) {
  // Cleared before anything can fail, so a reason left by an earlier call is not taken for this
  // one's.
  canalusb::standin::setRefusal("");
  if (interfaceOut == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<wchar_t> path(MAX_PATH + 1);
  const DWORD length =
      GetFinalPathNameByHandleW(deviceFile, path.data(), MAX_PATH, FILE_NAME_NORMALIZED);
  // On success the length excludes the terminator. When the path does not fit, the call returns
  // the size it would need instead, so a value of MAX_PATH or more means that the buffer holds no
  // usable path.
  if (length == 0 || length >= MAX_PATH) {
    canalusb::standin::setRefusal("not a device file handle");
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // The path is recovered from the handle because the caller passes nothing else. It serves twice:
  // for the sharing probe and to find the simulated adapter.
  const std::wstring filePath(path.data(), length);
  if (!isUsableDeviceFile(deviceFile, filePath)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }

  auto &platform = hostedPlatform();
  DeviceFileHandle simulatedFile = nullptr;
  const std::u16string interfacePath = canalusb::standin::interfacePathOf(filePath);
  UsbResult result = platform.openDeviceFile(interfacePath.c_str(), &simulatedFile);
  if (!result.ok) {
    canalusb::standin::setRefusal("the simulated adapter refused the device file");
    return finish(result);
  }
  InterfaceHandle handle = nullptr;
  result = platform.initialize(simulatedFile, &handle);
  if (!result.ok) {
    canalusb::standin::setRefusal("the simulated adapter refused the interface");
    // The file is not in simulatedFiles yet, so WinUsb_Free could not find it later; it has to be
    // closed here or the adapter would stay open. The last error is set after the close and
    // reports the failed initialize.
    platform.closeDeviceFile(simulatedFile);
    return finish(result);
  }
  std::lock_guard<std::mutex> lock(filesMutex);
  // *interfaceOut is written only after the entry is stored, so a caller never holds a handle that
  // WinUsb_Free does not know.
  simulatedFiles[handle] = simulatedFile;
  *interfaceOut = handle;
  return TRUE;
}

BOOL WINAPI WinUsb_Free(WINUSB_INTERFACE_HANDLE handle) {
  DeviceFileHandle simulatedFile = nullptr;
  {
    // Lookup and removal happen under one lock, so if two threads free the same handle, one closes
    // the file and the other gets ERROR_INVALID_HANDLE. The block ends before closeDeviceFile,
    // which therefore runs without filesMutex held.
    std::lock_guard<std::mutex> lock(filesMutex);
    const auto entry = simulatedFiles.find(handle);
    if (entry == simulatedFiles.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    simulatedFile = entry->second;
    simulatedFiles.erase(entry);
  }
  hostedPlatform().closeDeviceFile(simulatedFile); // frees the interface with it
  return TRUE;
}

BOOL WINAPI WinUsb_ControlTransfer(WINUSB_INTERFACE_HANDLE handle, WINUSB_SETUP_PACKET setupPacket,
                                   PUCHAR Buffer, ULONG BufferLength, PULONG LengthTransferred,
                                   LPOVERLAPPED Overlapped) {
  if (refusedAsynchronous(Overlapped)) {
    return FALSE;
  }
  const SetupPacket setup{setupPacket.RequestType, setupPacket.Request, setupPacket.Value,
                          setupPacket.Index, setupPacket.Length};
  uint32_t moved = 0;
  const UsbResult result =
      hostedPlatform().controlTransfer(handle, setup, Buffer, BufferLength, &moved);
  // The count is optional for the caller and is stored on failure as well; it is 0 unless the
  // platform reported bytes moved.
  if (LengthTransferred != nullptr) {
    *LengthTransferred = moved;
  }
  return finish(result);
}

BOOL WINAPI WinUsb_SetPipePolicy(WINUSB_INTERFACE_HANDLE handle, UCHAR PipeID, ULONG PolicyType,
                                 ULONG ValueLength, PVOID Value) {
  return finish(hostedPlatform().setPipePolicy(handle, PipeID, PolicyType, ValueLength, Value));
}

BOOL WINAPI WinUsb_ReadPipe(WINUSB_INTERFACE_HANDLE handle, UCHAR PipeID, PUCHAR Buffer,
                            ULONG BufferLength, PULONG LengthTransferred, LPOVERLAPPED Overlapped) {
  if (refusedAsynchronous(Overlapped)) {
    return FALSE;
  }
  uint32_t moved = 0;
  const UsbResult result = hostedPlatform().readPipe(handle, PipeID, Buffer, BufferLength, &moved);
  if (LengthTransferred != nullptr) {
    *LengthTransferred = moved;
  }
  return finish(result);
}

BOOL WINAPI WinUsb_WritePipe(WINUSB_INTERFACE_HANDLE handle, UCHAR PipeID, PUCHAR Buffer,
                             ULONG BufferLength, PULONG LengthTransferred,
                             LPOVERLAPPED Overlapped) {
  if (refusedAsynchronous(Overlapped)) {
    return FALSE;
  }
  uint32_t moved = 0;
  const UsbResult result = hostedPlatform().writePipe(handle, PipeID, Buffer, BufferLength, &moved);
  // Only writes that succeeded are recorded, with the bytes actually moved and not the
  // BufferLength asked for. The write itself runs outside the lock, so packets written by several
  // threads at once are ordered by when each takes the lock.
  if (result.ok) {
    std::lock_guard<std::mutex> lock(outPacketsMutex);
    outPackets.emplace_back(Buffer, Buffer + moved);
  }
  if (LengthTransferred != nullptr) {
    *LengthTransferred = moved;
  }
  return finish(result);
}

// ---- the host's own exports ----

ULONG WINAPI canalusbStandinDeviceFileList(PWCHAR buffer, ULONG length) {
  const std::u16string files = canalusb::standin::deviceFileList();
  if (files.empty()) {
    return 0;
  }
  // char16_t and the Windows wchar_t are both two bytes wide, so the block can be copied raw.
  // Nothing is copied in part: with a block of 60 characters and a length of 40 the buffer stays
  // untouched and 60 is returned, as it is for a null buffer.
  if (buffer != nullptr && length >= files.size()) {
    std::memcpy(buffer, files.data(), files.size() * sizeof(char16_t));
  }
  return static_cast<ULONG>(files.size());
}

int WINAPI canalusbStandinReset(const char *adapters) {
  const int result = hostedPlatform().reset(adapters);
  // A refused reset leaves the old adapters in place, so their recorded packets are kept too.
  if (result == 0) {
    std::lock_guard<std::mutex> lock(outPacketsMutex);
    outPackets.clear();
  }
  return result;
}

int WINAPI canalusbStandinUnplug(const char *serial) {
  return hostedPlatform().unplug(serial);
}

int WINAPI canalusbStandinInject(const char *serial, const unsigned char *packet,
                                 unsigned int length) {
  return hostedPlatform().inject(serial, packet, length);
}

int WINAPI canalusbStandinOutPacket(unsigned int index, unsigned char *buffer, unsigned int size) {
  std::lock_guard<std::mutex> lock(outPacketsMutex);
  if (index >= outPackets.size()) {
    return -1;
  }
  const std::vector<unsigned char> &packet = outPackets[index];
  // A buffer that is too small gets nothing, yet the real length is still returned. The check for
  // an empty packet keeps memcpy from being given the possibly null data() of an empty vector;
  // such a packet returns 0, distinct from the -1 for no packet.
  if (buffer != nullptr && size >= packet.size() && !packet.empty()) {
    std::memcpy(buffer, packet.data(), packet.size());
  }
  return static_cast<int>(packet.size());
}

ULONG WINAPI canalusbStandinLastRefusal(char *buffer, ULONG size) {
  const std::string why = canalusb::standin::lastRefusal();
  if (buffer != nullptr && size > 0) {
    // Leaves room for the terminator: a reason of 20 characters with size 8 is cut to 7 plus the
    // zero. The size > 0 check above keeps size - 1 from wrapping. The full length is returned, so
    // a caller can tell that the text was cut.
    const size_t count = why.size() < size ? why.size() : size - 1;
    std::memcpy(buffer, why.data(), count);
    buffer[count] = '\0';
  }
  return static_cast<ULONG>(why.size());
}

} // extern "C"
