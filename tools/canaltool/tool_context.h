// What every subcommand shares: the global options, the driver, and error reporting.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "canal_driver.h"
#include "channel_session.h"

namespace canaltool {

constexpr int EXIT_OK = 0;
constexpr int EXIT_RUNTIME_FAILURE = 1;
constexpr int EXIT_USAGE = 2;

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

// One line on stderr: "canaltool: <text>".
void printError(const std::string &text);
// "canaltool: <call> failed: CANAL_ERROR_... (n, meaning)".
void printCallFailure(const char *call, int32_t code);

} // namespace canaltool
