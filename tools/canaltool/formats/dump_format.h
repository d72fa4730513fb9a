// candump's output layouts: the default table line and the log format.
#pragma once

#include <cstdint>
#include <string>

#include "canalusb/canal.h"

namespace canaltool {

// "  NAME  123   [2]  AA BB"; 8 id digits for extended frames, "remote request" for RTR.
std::string formatDumpLine(const std::string &name, const canalMsg &message);

// "(1700000000.123456) NAME 123#AABB".
std::string formatLogLine(uint64_t micros, const std::string &name, const canalMsg &message);

// The timestamp column of the table: "(1700000000.123456)" for absolute time (ten second
// digits) and "(000.000250)" for delta and relative times (three second digits).
std::string formatTimestamp(uint64_t micros, bool absolute);

} // namespace canaltool
