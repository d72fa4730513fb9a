// What play reads frames from: one reader per recording format.
#pragma once

#include <cstdint>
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

} // namespace canaltool
