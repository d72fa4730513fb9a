/*
 * Tells a recording's format from its first bytes, opens the matching reader and hands its frames,
 * error and notes on with the path added. open and rewind both end in startReading, which goes
 * back to offset 0, so the input must be seekable and a pipe is refused. next, error and notes use
 * reader_ without a check: call them after an open that succeeded.
 */
#include "formats/capture_file.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "formats/format_table.h"

namespace canaltool {

CaptureFile::~CaptureFile() {
  if (file_ != nullptr) {
    std::fclose(file_);
  }
}

bool CaptureFile::open(const std::string &path, std::string &error) {
  path_ = path;
  file_ = std::fopen(path.c_str(), "rb");
  if (file_ == nullptr) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  return startReading(error);
}

bool CaptureFile::startReading(std::string &error) {
  std::uint8_t head[FORMAT_HEAD_SIZE] = {};
  const std::size_t got = std::fread(head, 1, sizeof head, file_);
  if (std::fseek(file_, 0, SEEK_SET) != 0) {
    error = "cannot seek in " + path_ + ": " + std::strerror(errno);
    return false;
  }
  // A new reader is made for each pass, so no error or count is carried over from the last one.
  reader_.reset();
  reader_ = formatOfFile(head, got).openReader(file_);
  return true;
}

bool CaptureFile::next(RecordedFrame &frame) {
  return reader_->next(frame);
}

bool CaptureFile::rewind(std::string &error) {
  return startReading(error);
}

std::string CaptureFile::error() const {
  const std::string &reason = reader_->error();
  return reason.empty() ? "" : path_ + ": " + reason;
}

std::string CaptureFile::notes() const {
  return reader_->notes(path_);
}

} // namespace canaltool
