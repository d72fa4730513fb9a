// What play reads frames from: one reader per recording format.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "recorded_frame.h"

namespace canaltool {

class RecordingReader {
public:
  virtual ~RecordingReader() = default;
  // The next frame; false at the end, or with error() set when the file is damaged.
  virtual bool next(RecordedFrame &frame) = 0;
  virtual const std::string &error() const = 0;
  // The file ended inside a record, as one cut short by a crash does.
  virtual bool cutShort() const { return false; }
  // Records passed over: other link types, error frames, CAN FD frames.
  virtual std::uint64_t skipped() const { return 0; }
};

// Longer than any line of a text log; what is longer is cut there rather than read whole.
constexpr std::size_t MAX_TEXT_LINE = 4096;

// The next line of a text file without its line end (\n or \r\n), cut at MAX_TEXT_LINE;
// false at the end of the file.
bool readTextLine(FILE *in, std::string &line);

} // namespace canaltool
