/*
 * Loads a driver library at run time and fills a table of function pointers by export name, using
 * the Windows loader or dlopen. The constructor opens the library, resolves the CANAL calls and
 * aborts the process at the first failure, then looks up the simulator controls, which may stay
 * null. Tests call the driver through this table.
 */
#include "canal_library.h"

#include <cstdio>
#include <cstdlib>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace canalusb::testing {
namespace {

void *openLibrary(const std::string &path) {
#if defined(_WIN32)
  return reinterpret_cast<void *>(LoadLibraryA(path.c_str()));
#else
  // RTLD_NOW makes unresolved functions fail here rather than at their first call; RTLD_LOCAL
  // keeps the driver's exports from satisfying lookups of libraries loaded later.
  return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
#endif
}

} // namespace

void *CanalLibrary::symbol(const char *name) const {
#if defined(_WIN32)
  return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(handle_), name));
#else
  return dlsym(handle_, name);
#endif
}

CanalLibrary::CanalLibrary(const std::string &path) : handle_(openLibrary(path)) {
  if (handle_ == nullptr) {
    std::fprintf(stderr, "cannot load %s\n", path.c_str());
    std::abort();
  }
  auto resolve = [this](auto &fn, const char *name) {
    // Inside the lambda decltype(fn) is a reference, which must be stripped to get a pointer type
    // to cast to. The cast checks nothing, so each name below has to be paired with the member of
    // the same signature.
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(symbol(name));
    if (fn == nullptr) {
      std::fprintf(stderr, "missing export %s\n", name);
      std::abort();
    }
  };
  resolve(open, "CanalOpen");
  resolve(close, "CanalClose");
  resolve(getLevel, "CanalGetLevel");
  resolve(send, "CanalSend");
  resolve(blockingSend, "CanalBlockingSend");
  resolve(receive, "CanalReceive");
  resolve(blockingReceive, "CanalBlockingReceive");
  resolve(dataAvailable, "CanalDataAvailable");
  resolve(getStatus, "CanalGetStatus");
  resolve(getStatistics, "CanalGetStatistics");
  resolve(setFilter, "CanalSetFilter");
  resolve(setMask, "CanalSetMask");
  resolve(setBaudrate, "CanalSetBaudrate");
  resolve(getVersion, "CanalGetVersion");
  resolve(getDllVersion, "CanalGetDllVersion");
  resolve(getVendorString, "CanalGetVendorString");
  resolve(setFilter11bit, "CanalSetFilter11bit");
  resolve(setFilter29bit, "CanalSetFilter29bit");
  resolve(getBootloaderVersion, "CanalGetBootloaderVersion");
  resolve(getHardwareVersion, "CanalGetHardwareVersion");
  resolve(getFirmwareVersion, "CanalGetFirmwareVersion");
  resolve(getSerialNumber, "CanalGetSerialNumber");
  resolve(getVidPid, "CanalGetVidPid");
  resolve(getDeviceId, "CanalGetDeviceId");
  resolve(getVendor, "CanalGetVendor");
  resolve(interfaceStart, "CanalInterfaceStart");
  resolve(interfaceStop, "CanalInterfaceStop");
  // These bypass resolve, whose null check would abort the program on a driver without simulator
  // controls.
  simReset = reinterpret_cast<decltype(simReset)>(symbol("canalusbSimReset"));
  simUnplug = reinterpret_cast<decltype(simUnplug)>(symbol("canalusbSimUnplug"));
  simInject = reinterpret_cast<decltype(simInject)>(symbol("canalusbSimInject"));
  simSetResult = reinterpret_cast<decltype(simSetResult)>(symbol("canalusbSimSetResult"));
}

// The library stays loaded: a driver keeps its table for the life of the process.
CanalLibrary::~CanalLibrary() = default;

} // namespace canalusb::testing
