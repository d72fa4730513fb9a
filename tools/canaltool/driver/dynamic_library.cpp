// Run-time loading: dlopen on POSIX systems, LoadLibrary on Windows.
#include "driver/dynamic_library.h"

#include <sys/stat.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <climits>
#endif

namespace canaltool {

#if defined(_WIN32)

// handle_ is set only on success, so symbol() keeps returning null after a failed first load.
bool DynamicLibrary::load(const std::string &path, std::string &error) {
  HMODULE module = LoadLibraryA(path.c_str());
  if (module == nullptr) {
    error = "LoadLibrary failed with error " + std::to_string(GetLastError());
    return false;
  }
  handle_ = module;
  return true;
}

void *DynamicLibrary::symbol(const char *name) const {
  if (handle_ == nullptr) {
    return nullptr;
  }
  return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(handle_), name));
}

std::string executableDirectory() {
  char buffer[MAX_PATH + 1] = {};
  DWORD length = GetModuleFileNameA(nullptr, buffer, MAX_PATH);
  // A length of MAX_PATH means the path was cut off, so it is treated as unknown.
  if (length == 0 || length >= MAX_PATH) {
    return {};
  }
  std::string path(buffer, length);
  size_t cut = path.find_last_of("\\/");
  // Keeps the trailing separator, so callers can append a file name directly: C:\t\x.exe gives
  // C:\t\.
  return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

// Windows has no counterpart here; the empty result reads as "not found".
std::string loaderPath(const char *) {
  return {};
}

#else

bool DynamicLibrary::load(const std::string &path, std::string &error) {
  // A bare name would make dlopen search the system paths: always pass a path.
  std::string target = path.find('/') == std::string::npos ? "./" + path : path;
  // RTLD_NOW makes unresolved functions fail here instead of at their first call; RTLD_LOCAL keeps
  // the driver's symbols from satisfying libraries loaded later.
  void *handle = dlopen(target.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // Read once into a variable, because dlerror clears its message when called.
    const char *why = dlerror();
    error = why != nullptr ? why : "dlopen failed";
    return false;
  }
  handle_ = handle;
  return true;
}

void *DynamicLibrary::symbol(const char *name) const {
  if (handle_ == nullptr) {
    return nullptr;
  }
  return dlsym(handle_, name);
}

std::string executableDirectory() {
  char buffer[PATH_MAX + 1] = {};
  ssize_t length = readlink("/proc/self/exe", buffer, PATH_MAX);
  if (length <= 0) {
    return {};
  }
  // readlink adds no terminator, so the returned length sets the string's end.
  std::string path(buffer, static_cast<size_t>(length));
  size_t cut = path.find_last_of('/');
  return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

std::string loaderPath(const char *name) {
  // Loaded only to learn where it is; the caller loads it again by that path.
  void *handle = dlopen(name, RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) {
    return {};
  }
  std::string path;
  struct link_map *map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr) {
    // Copied before dlclose, since the name belongs to the loader's record of the library.
    path = map->l_name;
  }
  dlclose(handle);
  return path;
}

#endif

bool fileExists(const std::string &path) {
  struct stat info {};
  // stat follows symbolic links, so a link to a regular library file counts, while a directory
  // does not.
  return stat(path.c_str(), &info) == 0 && (info.st_mode & S_IFMT) == S_IFREG;
}

} // namespace canaltool
