// Prints received frames as dump does: candump's table with an optional timestamp
// column, or its log format.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "canalusb/canal.h"

namespace canaltool {

enum class TimestampMode {
  None,
  Absolute, // the host's wall clock at reception
  Delta,    // adapter clock since the previous frame
  Zero,     // adapter clock since the first frame
};

class FramePrinter {
public:
  FramePrinter(std::string name, TimestampMode mode, bool logFormat, FILE *out)
      : name_(std::move(name)), mode_(mode), logFormat_(logFormat), out_(out) {}

  void print(const canalMsg &message);

private:
  std::string name_;
  TimestampMode mode_;
  bool logFormat_;
  FILE *out_;
  bool first_ = true;
  uint32_t previousStamp_ = 0;
  uint64_t sinceFirst_ = 0;
};

// Microseconds since the Unix epoch.
uint64_t wallClockMicros();

} // namespace canaltool
