// What play reads a recording through, whatever its format: the frames in the order they
// were recorded.
#pragma once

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

} // namespace canaltool
