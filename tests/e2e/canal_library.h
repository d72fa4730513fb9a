// A CANAL driver library loaded at run time, as applications load it.
#pragma once

#include <string>

#include "canalusb/canal.h"

namespace canalusb::testing {

struct CanalLibrary {
  // Loads the library and resolves every export; aborts the test program when one is missing.
  explicit CanalLibrary(const std::string &path);
  ~CanalLibrary();
  CanalLibrary(const CanalLibrary &) = delete;
  CanalLibrary &operator=(const CanalLibrary &) = delete;

  void *symbol(const char *name) const; // null when absent

  decltype(&::CanalOpen) open;
  decltype(&::CanalClose) close;
  decltype(&::CanalGetLevel) getLevel;
  decltype(&::CanalSend) send;
  decltype(&::CanalBlockingSend) blockingSend;
  decltype(&::CanalReceive) receive;
  decltype(&::CanalBlockingReceive) blockingReceive;
  decltype(&::CanalDataAvailable) dataAvailable;
  decltype(&::CanalGetStatus) getStatus;
  decltype(&::CanalGetStatistics) getStatistics;
  decltype(&::CanalSetFilter) setFilter;
  decltype(&::CanalSetMask) setMask;
  decltype(&::CanalSetBaudrate) setBaudrate;
  decltype(&::CanalGetVersion) getVersion;
  decltype(&::CanalGetDllVersion) getDllVersion;
  decltype(&::CanalGetVendorString) getVendorString;
  decltype(&::CanalSetFilter11bit) setFilter11bit;
  decltype(&::CanalSetFilter29bit) setFilter29bit;
  decltype(&::CanalGetBootloaderVersion) getBootloaderVersion;
  decltype(&::CanalGetHardwareVersion) getHardwareVersion;
  decltype(&::CanalGetFirmwareVersion) getFirmwareVersion;
  decltype(&::CanalGetSerialNumber) getSerialNumber;
  decltype(&::CanalGetVidPid) getVidPid;
  decltype(&::CanalGetDeviceId) getDeviceId;
  decltype(&::CanalGetVendor) getVendor;
  decltype(&::CanalInterfaceStart) interfaceStart;
  decltype(&::CanalInterfaceStop) interfaceStop;

  // The simulated driver's controls (null in a real driver).
  int (*simReset)(const char *adapters) = nullptr;
  int (*simUnplug)(const char *serial) = nullptr;
  int (*simInject)(const char *serial, const unsigned char *packet, unsigned int length) = nullptr;
  int (*simSetResult)(const char *serial, unsigned char request, unsigned char code) = nullptr;

private:
  void *handle_;
};

} // namespace canalusb::testing
