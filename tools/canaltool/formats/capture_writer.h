// What dump records frames through, whatever the format: one interface per channel, host
// timestamps in microseconds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "canalusb/canal.h"

namespace canaltool {

class CaptureWriter {
public:
  virtual ~CaptureWriter() = default;
  // Each write fails (false, errno telling why) when the file cannot take it.
  virtual bool addChannel(const std::string &name, std::uint32_t &index) = 0;
  virtual bool write(std::uint32_t channel, std::int64_t hostMicros, const canalMsg &message) = 0;
  // Hands what was written to the system, so that it outlives a crash of this process; false
  // with errno EINTR when the output stalled and an interrupt came first.
  virtual bool flush() = 0;
  // Frames written but not yet handed on.
  virtual std::size_t heldFrames() const = 0;
  // The end of the recording: what the format writes last, then a flush.
  virtual bool finish() { return flush(); }
};

// The path that names stdout.
inline const std::string STDOUT_PATH = "-";

} // namespace canaltool
