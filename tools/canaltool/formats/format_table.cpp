/*
 * Holds the table of capture formats and looks entries up by a file's first bytes or by name.
 * Entries are tried in order and the first match wins, so the candump log, which has no test of
 * its own and accepts whatever is left, must stay last.
 */
#include "formats/format_table.h"

#include <cstdlib>

#include "formats/candump_log.h"
#include "formats/pcapng.h"

namespace canaltool {
namespace {

constexpr CaptureFormat FORMATS[] = {
    {"pcapng", ".pcapng", isPcapng, openPcapngReader, openPcapngCapture},
    {"candump log", ".log", nullptr, openCandumpLogReader, openCandumpLog},
};

} // namespace

std::span<const CaptureFormat> captureFormats() {
  return FORMATS;
}

const CaptureFormat &formatOfFile(const std::uint8_t *head, std::size_t size) {
  for (const CaptureFormat &format : FORMATS) {
    if (format.recognizes == nullptr || format.recognizes(head, size)) {
      return format;
    }
  }
  return FORMATS[std::size(FORMATS) - 1];
}

const CaptureFormat &captureFormat(const std::string &name) {
  for (const CaptureFormat &format : FORMATS) {
    // Names are compared exactly, including case and the space in "candump log".
    if (name == format.name) {
      return format;
    }
  }
  std::abort(); // a name not in the table is a mistake in canaltool itself
}

} // namespace canaltool
