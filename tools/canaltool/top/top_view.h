// top's screen as lines of text: a heading with the keys, then per channel a line of its bus
// figures and a table of its ids.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "canalusb/canal.h"
#include "top/id_table.h"

namespace canaltool {

struct ChannelFigures {
  std::string name;
  std::uint32_t bitRate = 0; // bit/s; 0 when the open string gives none
  double loadPercent = 0;
  double framesInPerSecond = 0;
  double framesOutPerSecond = 0;
  std::string status;           // the status word, or why it could not be read
  canalStatistics statistics{}; // its error counters
  bool statisticsRead = false;
  std::uint64_t untracked = 0;
  std::vector<IdRow> rows;
};

enum class SortOrder { Id, Rate, Age };

struct ViewOptions {
  SortOrder order = SortOrder::Id;
  bool frozen = false;
  // Changed bytes in reverse video (a terminal), else followed by '*' (a text table).
  bool ansi = false;
  bool keys = false; // the heading names the keys
};

void sortRows(std::vector<IdRow> &rows, SortOrder order);
std::vector<std::string> renderTop(const std::vector<ChannelFigures> &channels,
                                   const ViewOptions &options);

} // namespace canaltool
