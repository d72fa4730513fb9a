// The driver's diagnostic log, taken in while a capture runs, so that a failure can be
// reported with the driver's own reason. Drivers without canalusbSetLogHandler log nothing.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "driver/canal_driver.h"

namespace canaltool {

class DriverLog {
public:
  // Installs the handler (error lines only) on the loaded driver.
  explicit DriverLog(CanalDriver &driver);
  // Restores the driver's default log before this object goes.
  ~DriverLog();
  DriverLog(const DriverLog &) = delete;
  DriverLog &operator=(const DriverLog &) = delete;

  // The lines logged so far (the last MAX_LINES), without the "canalusb: error: " prefix.
  std::vector<std::string> lines();
  void clear();

  // The device id an "adapter's device id is N" refusal names, or -1 when none did.
  int reportedDeviceId();

  static constexpr size_t MAX_LINES = 16;

private:
  static void take(int level, const char *line, void *context);

  using SetHandler = int(CANAL_CALL *)(void (*)(int, const char *, void *), void *, int);
  SetHandler setHandler_ = nullptr;
  std::mutex mutex_;
  std::deque<std::string> lines_;
};

} // namespace canaltool
