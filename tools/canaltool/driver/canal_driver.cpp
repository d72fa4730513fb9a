// Resolving a driver's exports, and finding the simulated driver: beside the tool, where the
// system's loader finds it.
#include "driver/canal_driver.h"

#include <iterator>
#include <string>
#include <vector>

namespace canaltool {
namespace {

// Looks up one export and stores its address, or null, in slot. The slot's own type selects the
// cast, so the name passed must match the slot. missing keeps only the first name that failed,
// which lets a caller run many lookups and test once at the end.
template <typename Fn>
bool resolve(const DynamicLibrary &library, const char *name, Fn &slot, std::string &missing) {
  slot = reinterpret_cast<Fn>(library.symbol(name));
  if (slot == nullptr && missing.empty()) {
    missing = name;
  }
  return slot != nullptr;
}

} // namespace

// Loads in three steps: the library itself, the required CANAL exports, then the optional ones.
// path is recorded first, so it holds the attempted path even when loading fails.
bool CanalDriver::load(const std::string &libraryPath, std::string &error) {
  path = libraryPath;
  std::string why;
  if (!library.load(libraryPath, why)) {
    error = "cannot load driver " + libraryPath + ": " + why;
    return false;
  }
  std::string missing;
  resolve(library, "CanalOpen", open, missing);
  resolve(library, "CanalClose", close, missing);
  resolve(library, "CanalGetLevel", getLevel, missing);
  resolve(library, "CanalSend", send, missing);
  resolve(library, "CanalBlockingSend", blockingSend, missing);
  resolve(library, "CanalReceive", receive, missing);
  resolve(library, "CanalBlockingReceive", blockingReceive, missing);
  resolve(library, "CanalDataAvailable", dataAvailable, missing);
  resolve(library, "CanalGetStatus", getStatus, missing);
  resolve(library, "CanalGetStatistics", getStatistics, missing);
  resolve(library, "CanalSetFilter", setFilter, missing);
  resolve(library, "CanalSetMask", setMask, missing);
  resolve(library, "CanalSetBaudrate", setBaudrate, missing);
  resolve(library, "CanalGetVersion", getVersion, missing);
  resolve(library, "CanalGetDllVersion", getDllVersion, missing);
  resolve(library, "CanalGetVendorString", getVendorString, missing);
  resolve(library, "CanalSetFilter11bit", setFilter11bit, missing);
  resolve(library, "CanalSetFilter29bit", setFilter29bit, missing);
  resolve(library, "CanalGetBootloaderVersion", getBootloaderVersion, missing);
  resolve(library, "CanalGetHardwareVersion", getHardwareVersion, missing);
  resolve(library, "CanalGetFirmwareVersion", getFirmwareVersion, missing);
  resolve(library, "CanalGetSerialNumber", getSerialNumber, missing);
  resolve(library, "CanalGetVidPid", getVidPid, missing);
  resolve(library, "CanalGetDeviceId", getDeviceId, missing);
  resolve(library, "CanalGetVendor", getVendor, missing);
  resolve(library, "CanalInterfaceStart", interfaceStart, missing);
  resolve(library, "CanalInterfaceStop", interfaceStop, missing);
  // Every required lookup has run by now; the message names the first absent export in the order
  // above.
  if (!missing.empty()) {
    error = "driver " + libraryPath + " does not export " + missing;
    return false;
  }
  // A separate string, so that absent extras do not fail the load. Their null slots are the signal
  // instead: isSimulator() tests simReset, and clockOffset() tests getClockOffset.
  std::string optional;
  resolve(library, "canalusbSimReset", simReset, optional);
  resolve(library, "canalusbSimSetErrorCounters", simSetErrorCounters, optional);
  resolve(library, "canalusbSimGetErrorCounters", simGetErrorCounters, optional);
  resolve(library, "canalusbSimSetPhantom", simSetPhantom, optional);
  resolve(library, "canalusbGetClockOffset", getClockOffset, optional);
  return true;
}

std::optional<int64_t> CanalDriver::clockOffset(canalHandle handle) const {
  int64_t offset = 0;
  // The null test must come first, since the export is optional. A driver without it and a call
  // that fails both give nullopt, which keeps a real offset of 0 distinct from "unknown".
  if (getClockOffset == nullptr || getClockOffset(handle, &offset) != CANAL_ERROR_SUCCESS) {
    return std::nullopt;
  }
  return offset;
}

std::string defaultDriverPath() {
  return driverLibraryPath(true);
}

// Tries each directory in turn and both file names within it, so a nearer directory wins over a
// preferred name. With the tool in /opt/t/bin/, the simulated search on Linux starts with
// /opt/t/bin/libcanalusb-sim.so, then the .so.1 name there, then /opt/t/bin/../lib/. The result
// may be empty, which callers must handle.
std::string driverLibraryPath(bool simulated) {
#if defined(_WIN32)
  static const char *const simulatedNames[] = {"canalusb-sim.dll", "libcanalusb-sim.dll"};
  static const char *const nativeNames[] = {"canalusb.dll", "libcanalusb.dll"};
  static const char *const subdirs[] = {"", "..\\bin\\", "..\\lib\\"};
#else
  // Each list needs exactly two names, because the loop below counts to 2, and the versioned one
  // must stay second, because the loader lookup uses names[1].
  static const char *const simulatedNames[] = {"libcanalusb-sim.so", "libcanalusb-sim.so.1"};
  static const char *const nativeNames[] = {"libcanalusb.so", "libcanalusb.so.1"};
  // Each non-empty entry ends in a separator, since the pieces are joined without adding one.
  static const char *const subdirs[] = {"", "../lib/", "../lib64/"};
#endif
  const char *const *names = simulated ? simulatedNames : nativeNames;
  const std::string here = executableDirectory();
  // An unknown tool directory skips this search, so relative candidates are never tried against
  // the working directory.
  if (!here.empty()) {
    std::vector<std::string> dirs(std::begin(subdirs), std::end(subdirs));
#if defined(CANALTOOL_INSTALL_LIBDIR)
    // Where an install put the libraries beside bin/ (lib/x86_64-linux-gnu on Debian).
    dirs.push_back(std::string("../") + CANALTOOL_INSTALL_LIBDIR + "/");
#endif
    for (const std::string &subdir : dirs) {
      for (size_t i = 0; i < 2; ++i) {
        std::string candidate = here + subdir + names[i];
        if (fileExists(candidate)) {
          return candidate;
        }
      }
    }
  }
#if !defined(_WIN32)
  // Wherever the system's loader finds it by its soname: LD_LIBRARY_PATH, the loader's cache
  // (the multiarch directory of a package install) and the default directories.
  return loaderPath(names[1]);
#else
  // There is no loader lookup on Windows, so a library not found near the tool gives an empty
  // path.
  return {};
#endif
}

} // namespace canaltool
