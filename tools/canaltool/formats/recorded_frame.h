// A frame as a capture or a log holds it: the interface it was seen on, when, and the frame.
#pragma once

#include <cstdint>
#include <string>

#include "canalusb/canal.h"

namespace canaltool {

struct RecordedFrame {
  std::string interfaceName;
  std::int64_t hostMicros = 0; // microseconds since the Unix epoch
  canalMsg message{};          // id, EXTENDED/RTR flags, sizeData and data
};

} // namespace canaltool
