#include "formats/capture_file.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "formats/format_table.h"

namespace canaltool {

std::string escapeControls(const std::string &text) {
  std::string escaped;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F) {
      static const char HEX[] = "0123456789abcdef";
      escaped += "\\x";
      escaped += HEX[byte >> 4];
      escaped += HEX[byte & 0xF];
    } else {
      escaped += c;
    }
  }
  return escaped;
}

CaptureFile::~CaptureFile() {
  if (file_ != nullptr) {
    std::fclose(file_);
  }
}

bool CaptureFile::open(const std::string &path, std::string &error) {
  path_ = path;
  file_ = std::fopen(path.c_str(), "rb");
  if (file_ == nullptr) {
    error = "cannot open " + escapeControls(path) + ": " + std::strerror(errno);
    return false;
  }
  return startReading(error);
}

bool CaptureFile::startReading(std::string &error) {
  const auto toStart = [&] {
    if (std::fseek(file_, 0, SEEK_SET) == 0) {
      return true;
    }
    error = "cannot seek in " + escapeControls(path_) + ": " + std::strerror(errno);
    return false;
  };
  if (!toStart()) {
    return false;
  }
  std::vector<std::uint8_t> head(FORMAT_HEAD_SIZE);
  head.resize(std::fread(head.data(), 1, head.size(), file_));
  if (std::ferror(file_) != 0) {
    error = "cannot read " + escapeControls(path_) + ": " + std::strerror(errno);
    return false;
  }
  if (!toStart()) {
    return false;
  }
  reader_.reset();
  readError_.clear();
  if (head.empty()) {
    error = escapeControls(path_) + " is empty: no frames to play";
    return false;
  }
  const CaptureFormat *format = formatOfFile(head.data(), head.size());
  if (format == nullptr) {
    error = escapeControls(path_) + ": not a capture or log canaltool can read (it looks like " +
            guessUnreadableFormat(head.data(), head.size()) + ")";
    return false;
  }
  reader_ = format->openReader(file_);
  return true;
}

bool CaptureFile::next(RecordedFrame &frame) {
  if (reader_->next(frame)) {
    ++framesRead_;
    return true;
  }
  if (reader_->error().empty() && std::ferror(file_) != 0) {
    readError_ = std::string("cannot read: ") + std::strerror(errno);
  }
  return false;
}

bool CaptureFile::rewind(std::string &error) {
  return startReading(error);
}

std::string CaptureFile::error() const {
  const std::string &reason = readError_.empty() ? reader_->error() : readError_;
  return reason.empty() ? "" : escapeControls(path_ + ": " + reason);
}

std::string CaptureFile::notes() const {
  return reader_->notes(escapeControls(path_));
}

} // namespace canaltool
