/*
 * Wraps one driver channel from opening to closing and prints the reason when a step fails. open()
 * stores a positive handle that the other calls use, with 0 meaning closed. To drain the queue
 * before closing, a caller reads transmittedFrames() as a baseline, sends, and then calls
 * waitForTransmission().
 */
#include "driver/channel_session.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "driver/open_string_check.h"
#include "driver/tool_context.h"

namespace canaltool {
namespace {

constexpr auto POLL_INTERVAL = std::chrono::milliseconds(20);
// Enough for the slowest bit rate (10 kbit/s moves about 70 frames per second) with room.
constexpr auto STALL_LIMIT = std::chrono::milliseconds(2000);

// Where the driver's own reason is found: its log, unless that is on and printed it already.
std::string driverLogHint() {
  const char *level = std::getenv("CANALUSB_DEBUG");
  return level == nullptr || *level == '\0' ? "; set CANALUSB_DEBUG=1 to see why" : "";
}

} // namespace

bool ChannelSession::open(const std::string &params, uint32_t flags) {
  // The string is read separately from the driver's own parsing, to supply the name and, if
  // opening fails, to tell a malformed string from an absent adapter.
  const OpenStringReading reading = readOpenString(params);
  name_ = reading.serial.empty() ? std::string("canal") : reading.serial;
  handle_ = driver_.open(params.c_str(), flags);
  if (handle_ > 0) {
    return true;
  }
  // A negative result is also reset to 0, so close() never passes a failed handle to the driver.
  handle_ = 0;
  const std::string call = "CanalOpen(\"" + params + "\", " + std::to_string(flags) + ")";
  if (!reading.accepted) {
    printError(call + " refused the open string: " + reading.problem);
  } else {
    printError(call + " returned 0: no adapter matched serial " + reading.serial +
               " with device id " + std::to_string(reading.deviceId) +
               " (is it plugged in, and not open elsewhere?" + driverLogHint() + ")");
  }
  return false;
}

void ChannelSession::close() {
  // Makes a second close harmless, such as the destructor's after an explicit one.
  if (handle_ != 0) {
    driver_.close(handle_);
    handle_ = 0;
  }
}

bool ChannelSession::transmittedFrames(uint32_t &count) {
  canalStatistics stats{};
  const int32_t rc = driver_.getStatistics(handle_, &stats);
  if (rc != CANAL_ERROR_SUCCESS) {
    printCallFailure("CanalGetStatistics", rc);
    return false;
  }
  // Written only on success; a failed read leaves the caller's count unchanged.
  count = stats.cntTransmitFrames;
  return true;
}

bool ChannelSession::waitForTransmission(uint32_t baseline, uint32_t count) {
  // The counter is 32 bits wide: compare differences, which survive a wrap.
  uint32_t lastDone = 0;
  auto lastProgress = std::chrono::steady_clock::now();
  for (;;) {
    uint32_t now = 0;
    if (!transmittedFrames(now)) {
      return false;
    }
    // With baseline 4294967290 and a counter now at 4, the unsigned difference is 10.
    const uint32_t done = now - baseline;
    if (done >= count) {
      return true;
    }
    const auto time = std::chrono::steady_clock::now();
    // Any progress restarts the stall clock, so a long queue may take far longer than the limit in
    // total.
    if (done != lastDone) {
      lastDone = done;
      lastProgress = time;
    } else if (time - lastProgress > STALL_LIMIT) {
      printError("the adapter transmitted " + std::to_string(done) + " of " +
                 std::to_string(count) + " frames; giving up");
      return false;
    }
    std::this_thread::sleep_for(POLL_INTERVAL);
  }
}

} // namespace canaltool
