/*
 * Turns the simulated platform's interface list into real files and back. deviceFileList() fetches
 * the list, makes sure that each interface has a file in the devices directory beside this DLL,
 * and returns the files' paths; interfacePathOf() rebuilds the interface path from a file's name.
 * The refusal text is separate state with its own mutex.
 */
#include "adapter_host.h"

#include <mutex>
#include <vector>

namespace canalusb::standin {
namespace {

constexpr std::u16string_view INTERFACE_PATH_PREFIX = u"\\\\?\\";

std::wstring wide(std::u16string_view text) {
  return std::wstring(text.begin(), text.end());
}

HMODULE thisModule() {
  HMODULE module = nullptr;
  // Looks the module up by an address inside it, which gives this DLL and not the program. The
  // reference count is unchanged, so no FreeLibrary is owed.
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                         GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&thisModule), &module);
  return module;
}

// \\?\<directory of this DLL>\devices, created on first use.
const std::wstring &deviceDirectory() {
  static const std::wstring directory = [] {
    std::vector<wchar_t> path(MAX_PATH);
    const DWORD length = GetModuleFileNameW(thisModule(), path.data(), MAX_PATH);
    std::wstring dllPath(path.data(), length);
    std::wstring dir = dllPath.substr(0, dllPath.find_last_of(L'\\')) + L"\\devices";
    CreateDirectoryW(dir.c_str(), nullptr);
    return L"\\\\?\\" + dir;
  }();
  return directory;
}

bool ensureFileExists(const std::wstring &path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return false;
  }
  CloseHandle(file);
  return true;
}

std::mutex refusalMutex;
std::string refusal;

} // namespace

sim::SimPlatform &hostedPlatform() {
  static sim::SimPlatform *platform = new sim::SimPlatform();
  return *platform;
}

std::u16string deviceFileList() {
  sim::SimPlatform &platform = hostedPlatform();
  std::u16string block;
  // The list may grow between the size query and the fetch; a buffer that proves too small repeats
  // both, and other errors give up.
  for (;;) {
    uint32_t length = 0;
    if (platform.getInterfaceListSize(&length) != CR_SUCCESS_CODE) {
      return {};
    }
    block.assign(length, u'\0');
    const uint32_t cr = platform.getInterfaceList(block.data(), length);
    if (cr == CR_SUCCESS_CODE) {
      break;
    }
    if (cr != CR_BUFFER_SMALL_CODE) {
      return {};
    }
  }

  std::u16string files;
  for (size_t at = 0; at < block.size() && block[at] != u'\0';) {
    const std::u16string path(block.c_str() + at);
    at += path.size() + 1;
    if (path.rfind(INTERFACE_PATH_PREFIX, 0) != 0) {
      continue;
    }
    const std::wstring file = deviceDirectory() + L"\\" + wide(std::u16string_view(path).substr(4));
    if (!ensureFileExists(file)) {
      return {};
    }
    files.append(file.begin(), file.end());
    files.push_back(u'\0');
  }
  // Ends the block after the last path's own zero. With no adapters the result is a single zero,
  // unlike the empty string of a failure.
  files.push_back(u'\0');
  return files;
}

std::u16string interfacePathOf(const std::wstring &deviceFilePath) {
  const std::wstring name = deviceFilePath.substr(deviceFilePath.find_last_of(L'\\') + 1);
  return std::u16string(INTERFACE_PATH_PREFIX) + std::u16string(name.begin(), name.end());
}

void setRefusal(const char *why) {
  std::lock_guard<std::mutex> lock(refusalMutex);
  refusal = why;
}

std::string lastRefusal() {
  std::lock_guard<std::mutex> lock(refusalMutex);
  return refusal;
}

} // namespace canalusb::standin
