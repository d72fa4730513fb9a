/*
 * Converts between microseconds since the Unix epoch and local calendar fields, using the C
 * library's time zone rules. Fields are kept in human form, with full years and months from 1, and
 * shifted to and from std::tm's offsets here.
 */
#include "formats/local_time.h"

#include <ctime>

namespace canaltool {
namespace {

constexpr std::int64_t MICROS_PER_SECOND = 1'000'000;
constexpr std::int64_t MICROS_PER_MILLI = 1'000;

} // namespace

LocalTime toLocalTime(std::int64_t micros) {
  std::int64_t seconds = micros / MICROS_PER_SECOND;
  std::int64_t rest = micros % MICROS_PER_SECOND;
  // Division rounds toward zero, so times before 1970 are moved to the second below. For -1500,
  // seconds 0 and rest -1500 become -1 and 998500, which gives millisecond 998.
  if (rest < 0) {
    --seconds;
    rest += MICROS_PER_SECOND;
  }
  const auto whole = static_cast<std::time_t>(seconds);
  std::tm fields{};
#ifdef _WIN32
  localtime_s(&fields, &whole);
#else
  localtime_r(&whole, &fields);
#endif
  LocalTime time;
  time.year = fields.tm_year + 1900;
  time.month = fields.tm_mon + 1;
  time.day = fields.tm_mday;
  time.weekday = fields.tm_wday;
  time.hour = fields.tm_hour;
  time.minute = fields.tm_min;
  time.second = fields.tm_sec;
  time.millisecond = static_cast<int>(rest / MICROS_PER_MILLI);
  return time;
}

bool fromLocalTime(const LocalTime &time, std::int64_t &micros) {
  // mktime would carry out-of-range fields over, turning month 13 into next January, so they are
  // refused first. Second 60 is let through for leap seconds. weekday is not looked at.
  if (time.year < 1970 || time.year > 9999 || time.month < 1 || time.month > 12 || time.day < 1 ||
      time.day > 31 || time.hour < 0 || time.hour > 23 || time.minute < 0 || time.minute > 59 ||
      time.second < 0 || time.second > 60 || time.millisecond < 0 || time.millisecond > 999) {
    return false;
  }
  std::tm fields{};
  fields.tm_year = time.year - 1900;
  fields.tm_mon = time.month - 1;
  fields.tm_mday = time.day;
  fields.tm_hour = time.hour;
  fields.tm_min = time.minute;
  fields.tm_sec = time.second;
  fields.tm_isdst = -1; // whatever the zone's rule was on that day
  const std::time_t seconds = std::mktime(&fields);
  // mktime reports failure as -1; micros is then left as it was.
  if (seconds == static_cast<std::time_t>(-1)) {
    return false;
  }
  micros =
      static_cast<std::int64_t>(seconds) * MICROS_PER_SECOND + time.millisecond * MICROS_PER_MILLI;
  return true;
}

} // namespace canaltool
