// A recording to replay, in any format of the table, told apart by its first bytes.
#pragma once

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

  // false with the reason in error when the file cannot be read.
  bool open(const std::string &path, std::string &error);
  // The next frame; false at the end, or with error() set when the file is damaged.
  bool next(RecordedFrame &frame);
  // Back to the first frame, for another pass.
  bool rewind(std::string &error);
  std::string error() const;
  // Why the recording ended early, for a warning: a cut capture, skipped packets; or "".
  std::string notes() const;
  const std::string &path() const { return path_; }

private:
  bool startReading(std::string &error);

  std::string path_;
  FILE *file_ = nullptr;
  std::unique_ptr<CaptureReader> reader_;
};

} // namespace canaltool
