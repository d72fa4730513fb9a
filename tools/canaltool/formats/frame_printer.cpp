/*
 * Prints each received frame as one line, either in log format with the host's clock or as a table
 * line with the chosen timestamp. Delta and Zero times come from the adapter's clock, whose
 * running state print updates, so frames must be passed in the order received.
 */
#include "formats/frame_printer.h"

#include <chrono>

#include "formats/dump_format.h"

namespace canaltool {

uint64_t wallClockMicros() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

void FramePrinter::print(const canalMsg &message) {
  if (logFormat_) {
    std::fprintf(out_, "%s\n", formatLogLine(wallClockMicros(), name_, message).c_str());
    return;
  }
  // The adapter's 32-bit microsecond clock wraps about every 71 minutes; unsigned
  // differences between consecutive frames stay right across the wrap.
  const uint32_t delta = first_ ? 0 : message.timestamp - previousStamp_;
  first_ = false;
  previousStamp_ = message.timestamp;
  // Summing the deltas in 64 bits lets the total grow past the adapter's wrap. Stamps 0xFFFFFF00
  // and then 0x00000100 add 512 microseconds. A silence longer than a full wrap loses the whole
  // wraps in it.
  sinceFirst_ += delta;
  std::string prefix;
  switch (mode_) {
  case TimestampMode::None:
    break;
  case TimestampMode::Absolute:
    prefix = formatTimestamp(wallClockMicros(), true);
    break;
  case TimestampMode::Delta:
    prefix = formatTimestamp(delta, false);
    break;
  case TimestampMode::Zero:
    prefix = formatTimestamp(sinceFirst_, false);
    break;
  }
  std::fprintf(out_, "%s%s\n", prefix.c_str(), formatDumpLine(name_, message).c_str());
}

} // namespace canaltool
