// gen: generated frames sent on one adapter at a fixed gap, as cangen sends them.
#pragma once

#include <cstdint>

#include "driver/tool_context.h"
#include "traffic/traffic_generator.h"

namespace canaltool {

// cangen's default gap between frames.
inline constexpr uint32_t DEFAULT_GEN_GAP_MS = 200;

struct GenOptions {
  GeneratorConfig generator;
  uint32_t gapMs = DEFAULT_GEN_GAP_MS;
  uint64_t count = 0;
};

// Sends until the count or Ctrl-C; the process exit code, with failures printed.
int gen(ToolContext &context, const GenOptions &options);

} // namespace canaltool
