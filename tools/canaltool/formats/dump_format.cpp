/*
 * Formats a frame as candump's table line or log line, and a microsecond count as a timestamp. The
 * functions keep no state and add no newline, which is left to the caller.
 */
#include "formats/dump_format.h"

#include <cstdio>

#include "common/frame_syntax.h"

namespace canaltool {
namespace {

constexpr unsigned MAX_DATA_BYTES = 8;
constexpr uint64_t MICROS_PER_SECOND = 1000000;

} // namespace

std::string formatDumpLine(const std::string &name, const canalMsg &message) {
  char buffer[64];
  const bool extended = (message.flags & CANAL_IDFLAG_EXTENDED) != 0;
  // The number of id digits tells the reader the frame type: id 0x123 prints as 123 when standard
  // and as 00000123 when extended.
  std::snprintf(buffer, sizeof buffer, extended ? "%08X   [%u]" : "%03X   [%u]",
                static_cast<unsigned>(message.id), static_cast<unsigned>(message.sizeData));
  std::string line = "  " + name + "  " + buffer;
  if ((message.flags & CANAL_IDFLAG_RTR) != 0) {
    return line + "  remote request";
  }
  // The brackets show sizeData as it came, but at most eight data bytes are printed, so a larger
  // value does not read past them.
  const unsigned length = message.sizeData < MAX_DATA_BYTES ? message.sizeData : MAX_DATA_BYTES;
  for (unsigned i = 0; i < length; ++i) {
    std::snprintf(buffer, sizeof buffer, i == 0 ? "  %02X" : " %02X", message.data[i]);
    line += buffer;
  }
  return line;
}

std::string formatLogLine(uint64_t micros, const std::string &name, const canalMsg &message) {
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "(%010llu.%06llu) ",
                static_cast<unsigned long long>(micros / MICROS_PER_SECOND),
                static_cast<unsigned long long>(micros % MICROS_PER_SECOND));
  return buffer + name + " " + formatFrame(message);
}

std::string formatTimestamp(uint64_t micros, bool absolute) {
  char buffer[48];
  // The widths are minimums: 1234567 gives (001.234567), and from 1000 seconds on the relative
  // column simply grows. The fraction needs its zero padding, or 250 microseconds would read as
  // .250.
  std::snprintf(buffer, sizeof buffer, absolute ? "(%010llu.%06llu)" : "(%03llu.%06llu)",
                static_cast<unsigned long long>(micros / MICROS_PER_SECOND),
                static_cast<unsigned long long>(micros % MICROS_PER_SECOND));
  return buffer;
}

} // namespace canaltool
