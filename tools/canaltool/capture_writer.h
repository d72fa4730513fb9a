// Where dump puts frames: candump's table on stdout, a pcapng capture, a candump, ASC or BLF
// log, each with one interface (channel number) per channel, host timestamps in microseconds.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "canalusb/canal.h"
#include "formats/frame_output.h"
#include "frame_printer.h"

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
  // The end of the recording: what a format writes last, then a flush.
  virtual bool finish() { return flush(); }
};

// Null, with the reason in error, when the file cannot be made.
std::unique_ptr<CaptureWriter> openPcapngCapture(const std::string &path, std::string &error);
std::unique_ptr<CaptureWriter> openCandumpLog(const std::string &path, std::string &error);
std::unique_ptr<CaptureWriter> openAscLog(const std::string &path, std::string &error);
std::unique_ptr<CaptureWriter> openBlfLog(const std::string &path, std::string &error);
// candump's table (or its log layout) on stdout.
std::unique_ptr<CaptureWriter> openFrameTable(TimestampMode mode);

} // namespace canaltool
