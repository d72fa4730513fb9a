// What play reads a recording through, whatever its format: the frames in the order they
// were recorded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "formats/recorded_frame.h"

namespace canaltool {

class CaptureReader {
public:
  virtual ~CaptureReader() = default;
  // The next frame; false at the end, or with error() set when the file is damaged.
  virtual bool next(RecordedFrame &frame) = 0;
  virtual const std::string &error() const = 0;
  // Why the recording of path ended early, for a warning (a cut file, skipped packets); or "".
  virtual std::string notes(const std::string &path) const {
    static_cast<void>(path);
    return "";
  }
};

// The notes of a reader whose file was cut short inside a record, or that skipped records
// (error frames, CAN FD frames, other link types).
std::string recordingNotes(const std::string &path, bool cutShort, std::uint64_t skipped);

// Longer than any line of a text log; what is longer is cut there rather than read whole.
constexpr std::size_t MAX_TEXT_LINE = 4096;

// The next line of a text file without its line end (\n or \r\n), cut at MAX_TEXT_LINE;
// false at the end of the file.
bool readTextLine(FILE *in, std::string &line);

} // namespace canaltool
