// The local wall-clock dates that ASC and BLF files carry, to and from host time
// (microseconds since the Unix epoch).
#pragma once

#include <cstdint>

namespace canaltool {

struct LocalTime {
  int year = 0;
  int month = 0; // 1 to 12
  int day = 0;
  int weekday = 0; // 0: Sunday
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
};

// The local time of micros, to the millisecond below it.
LocalTime toLocalTime(std::int64_t micros);
// false when the fields name no time (month 13, year 0, ...).
bool fromLocalTime(const LocalTime &time, std::int64_t &micros);

} // namespace canaltool
