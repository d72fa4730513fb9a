/*
 * Builds the text of the live status lines from the caller's total and rate and from the driver's
 * own counters, which are asked for anew at each call; a counter the driver fails to give is left
 * out.
 */
#include "driver/status_text.h"

#include <cstdio>

namespace canaltool {
namespace {

std::string counts(const char *direction, unsigned long long total, double rate) {
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "%s %llu (%.0f/s)", direction, total, rate);
  return buffer;
}

} // namespace

std::string receiveStatus(ChannelSession &session, unsigned long long received, double rate) {
  CanalDriver &driver = session.driver();
  std::string text = session.name() + "  " + counts("rx", received, rate);
  const int32_t queued = driver.dataAvailable(session.handle());
  if (queued >= 0) {
    text += "  queue " + std::to_string(queued);
  }
  canalStatistics stats{};
  if (driver.getStatistics(session.handle(), &stats) == CANAL_ERROR_SUCCESS) {
    text += "  overruns " + std::to_string(stats.cntOverruns);
  }
  return text;
}

std::string transmitStatus(ChannelSession &session, unsigned long long sent, double rate,
                           uint32_t transmitBaseline) {
  std::string text = session.name() + "  " + counts("tx", sent, rate);
  canalStatistics stats{};
  if (session.driver().getStatistics(session.handle(), &stats) == CANAL_ERROR_SUCCESS) {
    // Unsigned subtraction stays right when the 32-bit counter wraps: a baseline of 4294967290 and
    // a count of 4 give 10.
    const uint32_t done = stats.cntTransmitFrames - transmitBaseline;
    // With 1200 sent and 1198 done, 2 are pending; a count ahead of sent gives 0 instead of
    // wrapping.
    const unsigned long long pending = sent > done ? sent - done : 0;
    text +=
        "  pending " + std::to_string(pending) + "  overruns " + std::to_string(stats.cntOverruns);
  }
  return text;
}

} // namespace canaltool
