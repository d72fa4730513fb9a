// A recording to replay, in any format of the table, told apart by its first bytes; anything
// else is refused with what it seems to be.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "formats/capture_reader.h"
#include "formats/recorded_frame.h"

namespace canaltool {

class CaptureFile {
public:
  CaptureFile() = default;
  CaptureFile(const CaptureFile &) = delete;
  CaptureFile &operator=(const CaptureFile &) = delete;
  ~CaptureFile();

  // false with the reason in error when the file cannot be read or is no recording.
  bool open(const std::string &path, std::string &error);
  // The next frame; false at the end, or with error() set when the file is damaged or a
  // read failed.
  bool next(RecordedFrame &frame);
  // Back to the first frame, for another pass.
  bool rewind(std::string &error);
  std::string error() const;
  // Why the recording ended early, for a warning: a cut capture, skipped packets; or "".
  std::string notes() const;
  // Frames read since the file was opened, over every pass.
  std::uint64_t framesRead() const { return framesRead_; }
  const std::string &path() const { return path_; }

private:
  bool startReading(std::string &error);

  std::string path_;
  FILE *file_ = nullptr;
  std::unique_ptr<CaptureReader> reader_;
  std::string readError_;
  std::uint64_t framesRead_ = 0;
};

// text with every control character and non-ASCII byte written as \xNN, so that quoting a
// file's content cannot drive the terminal.
std::string escapeControls(const std::string &text);

} // namespace canaltool
