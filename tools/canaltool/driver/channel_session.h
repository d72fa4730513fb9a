// One open CANAL channel, closed when the session ends.
#pragma once

#include <cstdint>
#include <string>

#include "driver/canal_driver.h"

namespace canaltool {

class ChannelSession {
public:
  explicit ChannelSession(CanalDriver &driver) : driver_(driver) {}
  ChannelSession(const ChannelSession &) = delete;
  ChannelSession &operator=(const ChannelSession &) = delete;
  ~ChannelSession() { close(); }

  // CanalOpen; on refusal prints one line that says which field of the open string is
  // wrong, or that no adapter matched, and returns false.
  bool open(const std::string &params, uint32_t flags);
  void close();

  canalHandle handle() const { return handle_; }
  // The serial text of the open string: the adapter's name in output.
  const std::string &name() const { return name_; }
  CanalDriver &driver() { return driver_; }

  // The adapter's transmit counter, or false (with the failure printed) when unreadable.
  bool transmittedFrames(uint32_t &count);
  // Waits until the adapter has transmitted count frames more than baseline, so that
  // closing does not discard frames still queued. Gives up, returning false, when the
  // counter stops advancing for two seconds.
  bool waitForTransmission(uint32_t baseline, uint32_t count);

private:
  CanalDriver &driver_;
  canalHandle handle_ = 0;
  std::string name_;
};

} // namespace canaltool
