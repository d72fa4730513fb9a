// dump/: taking in the frames of one or several channels at once, printing them in candump's
// layouts or recording them in pcapng captures and candump logs, with the adapter's clock
// mapped to host time. It receives through driver/ and writes through formats/.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/frame_filter.h"
#include "driver/tool_context.h"
#include "formats/frame_printer.h"

namespace canaltool {

struct DumpOptions {
  TimestampMode timestamps = TimestampMode::None;
  std::string logPath;     // candump's log format; "-" for stdout
  std::string capturePath; // pcapng; "-" for stdout
  uint64_t count = 0;
  std::vector<FrameFilter> filters;
  std::vector<std::string> channels; // open strings of -c; none: the channel of --params
};

// Dumps until the count, Ctrl-C or a failure; the process exit code, with failures printed.
int dump(ToolContext &context, const DumpOptions &options);

} // namespace canaltool
