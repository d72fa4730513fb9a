// traffic/: generated traffic: the generator of frames (random, incrementing or fixed
// identifiers, lengths and data), the transmit loop that sends them at a fixed gap, and the
// demo, one simulated adapter sending to another that dumps. It sends and receives through
// driver/.
#pragma once

#include <cstdint>
#include <string>

#include "driver/tool_context.h"

namespace canaltool {

inline constexpr uint32_t DEFAULT_DEMO_SECONDS = 10;
inline constexpr uint32_t DEFAULT_DEMO_GAP_MS = 10;

struct DemoOptions {
  uint32_t seconds = DEFAULT_DEMO_SECONDS;
  uint32_t gapMs = DEFAULT_DEMO_GAP_MS;
  std::string txParams = DEFAULT_OPEN_STRING;
  std::string rxParams = "2;SIM00002;500";
};

// Runs the demo for options.seconds or until Ctrl-C; the process exit code.
int demo(ToolContext &context, const DemoOptions &options);

} // namespace canaltool
