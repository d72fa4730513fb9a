// top/: the live view of the ids on one or several channels: the id tables, the bus figures,
// the screen's text and the terminal it is drawn on. It receives through driver/ and counts
// bus load with common/.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "driver/tool_context.h"
#include "top/top_view.h"

namespace canaltool {

struct TopOptions {
  double interval = 0.5;       // seconds between refreshes
  std::uint64_t refreshes = 0; // 0: until q or Ctrl-C
  SortOrder order = SortOrder::Id;
  std::vector<std::string> channels; // open strings; none: the channel of --params
};

// Full screen with keys on a terminal, else a table at every refresh; the exit code.
int top(ToolContext &context, const TopOptions &options);

} // namespace canaltool
