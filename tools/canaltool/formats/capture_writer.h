// Where dump records frames besides the terminal: a pcapng capture or a candump log, each
// with one interface per channel, host timestamps in microseconds.
#pragma once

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
  // Hands what was written to the system, so that it outlives a crash of this process.
  virtual bool flush() = 0;
};

// The path that names stdout.
inline const std::string STDOUT_PATH = "-";

} // namespace canaltool
