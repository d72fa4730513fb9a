// driver/: the CANAL driver at run time: loading the library (dynamic_library), its table of
// CANAL functions (this file), the context that loads it once for the whole tool
// (tool_context), channel sessions with their open-string checks, the receive loop every
// receiving command runs and the live status figures of a channel. It prints frames with
// formats/ and uses common/.
//
// The CANAL exports of a driver library, resolved by name at run time.
#pragma once

#include <optional>
#include <string>

#include "canalusb/canal.h"
#include "canalusb/canalusb_clock.h"
#include "driver/dynamic_library.h"

namespace canaltool {

struct CanalDriver {
  decltype(&::CanalOpen) open = nullptr;
  decltype(&::CanalClose) close = nullptr;
  decltype(&::CanalGetLevel) getLevel = nullptr;
  decltype(&::CanalSend) send = nullptr;
  decltype(&::CanalBlockingSend) blockingSend = nullptr;
  decltype(&::CanalReceive) receive = nullptr;
  decltype(&::CanalBlockingReceive) blockingReceive = nullptr;
  decltype(&::CanalDataAvailable) dataAvailable = nullptr;
  decltype(&::CanalGetStatus) getStatus = nullptr;
  decltype(&::CanalGetStatistics) getStatistics = nullptr;
  decltype(&::CanalSetFilter) setFilter = nullptr;
  decltype(&::CanalSetMask) setMask = nullptr;
  decltype(&::CanalSetBaudrate) setBaudrate = nullptr;
  decltype(&::CanalGetVersion) getVersion = nullptr;
  decltype(&::CanalGetDllVersion) getDllVersion = nullptr;
  decltype(&::CanalGetVendorString) getVendorString = nullptr;
  decltype(&::CanalSetFilter11bit) setFilter11bit = nullptr;
  decltype(&::CanalSetFilter29bit) setFilter29bit = nullptr;
  decltype(&::CanalGetBootloaderVersion) getBootloaderVersion = nullptr;
  decltype(&::CanalGetHardwareVersion) getHardwareVersion = nullptr;
  decltype(&::CanalGetFirmwareVersion) getFirmwareVersion = nullptr;
  decltype(&::CanalGetSerialNumber) getSerialNumber = nullptr;
  decltype(&::CanalGetVidPid) getVidPid = nullptr;
  decltype(&::CanalGetDeviceId) getDeviceId = nullptr;
  decltype(&::CanalGetVendor) getVendor = nullptr;
  decltype(&::CanalInterfaceStart) interfaceStart = nullptr;
  decltype(&::CanalInterfaceStop) interfaceStop = nullptr;

  // canalusb's drivers: each channel's adapter clock offset; null in another vendor's driver.
  decltype(&::canalusbGetClockOffset) getClockOffset = nullptr;
  // Control exports of the simulated driver; null in any other driver (the last three also
  // in a simulated driver older than its bus timing).
  int (*simReset)(const char *adapters) = nullptr;
  int (*simSetErrorCounters)(const char *serial, unsigned int transmitErrors,
                             unsigned int receiveErrors) = nullptr;
  int (*simGetErrorCounters)(const char *serial, unsigned int *transmitErrors,
                             unsigned int *receiveErrors) = nullptr;
  int (*simSetPhantom)(unsigned int node, unsigned int bitRate, unsigned int flags, unsigned int id,
                       unsigned int length, unsigned int framesPerSecond) = nullptr;

  std::string path;
  DynamicLibrary library;

  // Loads the library and resolves all 27 CANAL exports; false with a one-line reason
  // in error when the library cannot be loaded or lacks one of them.
  bool load(const std::string &libraryPath, std::string &error);
  bool isSimulator() const { return simReset != nullptr; }
  // The channel's adapter clock offset in us (canalusb_clock.h), when the driver keeps one
  // and has seen a packet.
  std::optional<int64_t> clockOffset(canalHandle handle) const;
};

// The simulated driver that ships beside this tool, or "" when none is found.
std::string defaultDriverPath();
// The simulated or the adapter's driver library, found as the simulated one is: beside this
// tool, then where the system's loader finds it; "" when there is none.
std::string driverLibraryPath(bool simulated);

} // namespace canaltool
