/*
 * Loads the driver when it is first asked for and opens channels on that one instance; a failure
 * at either step yields null.
 */
#include "driver/tool_context.h"

namespace canaltool {

CanalDriver *ToolContext::driver() {
  if (loaded_) {
    return &driver_;
  }
  std::string path = options_.driverPath;
  if (path.empty()) {
    path = defaultDriverPath();
    if (path.empty()) {
      printError("the simulated driver was not found beside canaltool or by the loader; "
                 "name a driver with --driver PATH");
      return nullptr;
    }
  }
  std::string error;
  if (!driver_.load(path, error)) {
    printError(error);
    return nullptr;
  }
  // Set only after a successful load, so a failed one is tried again at the next call.
  loaded_ = true;
  return &driver_;
}

std::unique_ptr<ChannelSession> ToolContext::openChannel() {
  return openChannel(options_.params);
}

std::unique_ptr<ChannelSession> ToolContext::openChannel(const std::string &params) {
  CanalDriver *loaded = driver();
  if (loaded == nullptr) {
    return nullptr;
  }
  auto session = std::make_unique<ChannelSession>(*loaded);
  // A session that fails to open is destroyed on return, so callers get an open one or null.
  if (!session->open(params, options_.flags)) {
    return nullptr;
  }
  return session;
}

} // namespace canaltool
