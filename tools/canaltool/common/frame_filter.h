// candump's software filters: ID:MASK passes a frame whose id & MASK equals ID & MASK,
// ID~MASK passes the frames that ID:MASK would reject. With several filters a frame
// passes when any one of them passes it; with none, every frame passes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace canaltool {

struct FrameFilter {
  uint32_t id = 0;
  uint32_t mask = 0;
  bool inverted = false;
};

// Parses a comma-separated list of filters and appends them; false with a reason in
// error when one of them is malformed.
bool parseFilters(const std::string &text, std::vector<FrameFilter> &filters, std::string &error);

bool passes(const std::vector<FrameFilter> &filters, uint32_t id);

} // namespace canaltool
