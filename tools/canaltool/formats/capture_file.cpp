#include "formats/capture_file.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "formats/pcapng_format.h"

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
  std::uint32_t magic = 0;
  const std::size_t got = std::fread(&magic, 1, sizeof magic, file_);
  if (std::fseek(file_, 0, SEEK_SET) != 0) {
    error = "cannot seek in " + path_ + ": " + std::strerror(errno);
    return false;
  }
  pcapng_.reset();
  log_.reset();
  if (got == sizeof magic && magic == pcapng::SECTION_HEADER_BLOCK) {
    pcapng_ = std::make_unique<PcapngReader>(file_);
  } else {
    log_ = std::make_unique<CandumpLogReader>(file_);
  }
  return true;
}

bool CaptureFile::next(RecordedFrame &frame) {
  return pcapng_ ? pcapng_->next(frame) : log_->next(frame);
}

bool CaptureFile::rewind(std::string &error) {
  return startReading(error);
}

std::string CaptureFile::error() const {
  const std::string &reason = pcapng_ ? pcapng_->error() : log_->error();
  return reason.empty() ? "" : path_ + ": " + reason;
}

std::string CaptureFile::notes() const {
  if (!pcapng_) {
    return "";
  }
  std::string text;
  if (pcapng_->endedInsideABlock()) {
    text = path_ + " ends inside a block (cut short?): replayed up to its last whole frame";
  }
  if (pcapng_->skipped() > 0) {
    text += (text.empty() ? path_ + ": " : "; ") + std::to_string(pcapng_->skipped()) +
            " packets skipped (not classic CAN data or remote frames)";
  }
  return text;
}

} // namespace canaltool
