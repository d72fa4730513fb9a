// replay/: sending a recording (a candump log or a pcapng capture) to channels with the timing
// it was recorded with, like canplayer: the routing of recorded interfaces to channels, the
// pacing and the passes. It reads recordings through formats/ and sends through driver/.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "driver/tool_context.h"

namespace canaltool {

struct PlayOptions {
  std::string path;
  double speed = 1.0;
  uint32_t passes = 1; // 0: until Ctrl-C
  bool ignoreTiming = false;
  std::map<std::string, std::string> channelOf; // recorded interface -> open string
};

// Plays the recording at options.path; the process exit code, with failures printed.
int play(ToolContext &context, const PlayOptions &options);

} // namespace canaltool
