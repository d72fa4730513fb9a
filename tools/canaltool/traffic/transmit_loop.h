// Sends generated frames on an open channel at a fixed gap until a count is reached, a
// stop condition holds, Ctrl-C is pressed or a call fails.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "driver/channel_session.h"
#include "traffic/traffic_generator.h"

namespace canaltool {

struct TransmitLoop {
  ChannelSession &session;
  TrafficGenerator &generator;
  uint32_t gapMs = 0;
  uint64_t maxFrames = 0;     // 0: no limit
  std::function<bool()> stop; // checked before every frame; may be empty

  std::atomic<uint64_t> sent{0};

  // EXIT_OK, or EXIT_RUNTIME_FAILURE after printing the failed call.
  int run();
};

} // namespace canaltool
