// Reads candump's log format, "(SECONDS.MICROS) IFACE ID#DATA", one frame a line, as
// candump -l writes it and canplayer reads it. Lines that do not start with '(' are
// skipped, as canplayer skips them; words after the frame (a direction flag) are ignored.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "formats/capture_reader.h"
#include "formats/capture_writer.h"
#include "formats/recorded_frame.h"

namespace canaltool {

class CandumpLogReader : public CaptureReader {
public:
  // in is open for reading and stays the caller's.
  explicit CandumpLogReader(FILE *in) : in_(in) {}

  // The next frame; false at the end of the file, or with error() set ("line N: ...") when
  // a line is not a frame canaltool can send.
  bool next(RecordedFrame &frame) override;
  const std::string &error() const override { return error_; }

private:
  bool readLine(std::string &line);

  FILE *in_;
  std::uint64_t lineNumber_ = 0;
  std::string error_;
};

// Parses one line; false with the reason in error.
bool parseLogLine(const std::string &line, RecordedFrame &frame, std::string &error);

// in is open for reading and stays the caller's.
std::unique_ptr<CaptureReader> openCandumpLogReader(FILE *in);
// A log file at path ("-": stdout), one line a frame as candump -l writes them; null, with the
// reason in error, when it cannot be made.
std::unique_ptr<CaptureWriter> openCandumpLog(const std::string &path, std::string &error);

} // namespace canaltool
