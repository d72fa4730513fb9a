// What every subcommand shares: the global options, the driver, and error reporting.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/error_report.h"
#include "driver/canal_driver.h"
#include "driver/channel_session.h"

namespace canaltool {

// The first simulated adapter, as the simulated driver offers it by default.
inline constexpr const char *DEFAULT_OPEN_STRING = "1;SIM00001;500";

struct GlobalOptions {
  std::string driverPath; // empty: the simulated driver beside the tool
  std::string params = DEFAULT_OPEN_STRING;
  uint32_t flags = 0;
};

class ToolContext {
public:
  explicit ToolContext(GlobalOptions options) : options_(std::move(options)) {}

  const GlobalOptions &options() const { return options_; }
  // Loads the driver on first use; null (with the reason printed) when it cannot.
  CanalDriver *driver();
  // Loads the driver and opens the channel of the global options; null (with the reason
  // printed) when either fails.
  std::unique_ptr<ChannelSession> openChannel();
  // The same for another open string, with the flags of the global options.
  std::unique_ptr<ChannelSession> openChannel(const std::string &params);

private:
  GlobalOptions options_;
  CanalDriver driver_;
  bool loaded_ = false;
};

} // namespace canaltool
