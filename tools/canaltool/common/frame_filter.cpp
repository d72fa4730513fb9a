/*
 * Parses comma-separated id filters and tests ids against them. parseFilters splits the text and
 * appends to the caller's list, so repeated calls gather one list for passes. Filters read before
 * a bad item stay in that list.
 */
#include "common/frame_filter.h"

#include <cstdlib>

namespace canaltool {
namespace {

constexpr size_t MAX_HEX_DIGITS = 8;

bool parseHex(const std::string &text, uint32_t &value) {
  if (text.empty() || text.size() > MAX_HEX_DIGITS ||
      text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    return false;
  }
  value = static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 16));
  return true;
}

bool parseOne(const std::string &text, FrameFilter &filter) {
  const size_t split = text.find_first_of(":~");
  if (split == std::string::npos) {
    return false;
  }
  filter.inverted = text[split] == '~';
  return parseHex(text.substr(0, split), filter.id) &&
         parseHex(text.substr(split + 1), filter.mask);
}

} // namespace

bool parseFilters(const std::string &text, std::vector<FrameFilter> &filters, std::string &error) {
  size_t start = 0;
  // With <=, an empty text or a trailing comma yields an empty item, which is refused.
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    const std::string item = text.substr(start, end - start);
    FrameFilter filter;
    if (!parseOne(item, filter)) {
      error = "bad filter '" + item + "': expected ID:MASK or ID~MASK in hex";
      return false;
    }
    filters.push_back(filter);
    start = end + 1;
  }
  return true;
}

bool passes(const std::vector<FrameFilter> &filters, uint32_t id) {
  if (filters.empty()) {
    return true;
  }
  for (const FrameFilter &filter : filters) {
    const bool match = (id & filter.mask) == (filter.id & filter.mask);
    // 120:7F0 passes 0x125, as both sides mask to 0x120; 120~7F0 rejects it and passes 0x130.
    if (match != filter.inverted) {
      return true;
    }
  }
  return false;
}

} // namespace canaltool
