#include "capture_writer.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "dump_format.h"
#include "pcapng_writer.h"

namespace canaltool {
namespace {

// What every writer shares: the output its frames are held in until a flush.
class HeldOutputWriter : public CaptureWriter {
public:
  bool flush() override { return output_.flush(); }
  std::size_t heldFrames() const override { return output_.heldFrames(); }

protected:
  FrameOutput output_;
};

class PcapngCapture : public HeldOutputWriter {
public:
  bool open(const std::string &path, std::string &error) {
    if (!output_.open(path, error)) {
      return false;
    }
    writer_ = std::make_unique<PcapngWriter>([this](const std::uint8_t *bytes, std::size_t size) {
      output_.add(bytes, size);
      return true;
    });
    if (!writer_->start("canaltool") || !output_.flush()) {
      error = "cannot write " + path + ": " + std::strerror(errno);
      return false;
    }
    return true;
  }
  bool addChannel(const std::string &name, std::uint32_t &index) override {
    return writer_->addInterface(name, index) && output_.flush();
  }
  bool write(std::uint32_t channel, std::int64_t hostMicros, const canalMsg &message) override {
    return writer_->write(channel, hostMicros, message);
  }

private:
  std::unique_ptr<PcapngWriter> writer_;
};

class CandumpLog : public HeldOutputWriter {
public:
  bool open(const std::string &path, std::string &error) { return output_.open(path, error); }
  bool addChannel(const std::string &name, std::uint32_t &index) override {
    index = static_cast<std::uint32_t>(names_.size());
    names_.push_back(name);
    return true;
  }
  bool write(std::uint32_t channel, std::int64_t hostMicros, const canalMsg &message) override {
    const std::string line =
        formatLogLine(static_cast<std::uint64_t>(hostMicros), names_.at(channel), message) + "\n";
    output_.add(line.data(), line.size());
    return true;
  }

private:
  std::vector<std::string> names_;
};

class FrameTable : public HeldOutputWriter {
public:
  explicit FrameTable(TimestampMode mode) : mode_(mode) {
    std::string unused;
    output_.open(STDOUT_PATH, unused);
  }
  bool addChannel(const std::string &name, std::uint32_t &index) override {
    index = static_cast<std::uint32_t>(printers_.size());
    printers_.emplace_back(name, mode_, false, stdout);
    return true;
  }
  bool write(std::uint32_t channel, std::int64_t, const canalMsg &message) override {
    const std::string line = printers_.at(channel).line(message) + "\n";
    output_.add(line.data(), line.size());
    return true;
  }

private:
  TimestampMode mode_;
  std::vector<FramePrinter> printers_;
};

template <typename Writer>
std::unique_ptr<CaptureWriter> openWriter(const std::string &path, std::string &error) {
  auto writer = std::make_unique<Writer>();
  if (!writer->open(path, error)) {
    return nullptr;
  }
  return writer;
}

} // namespace

std::unique_ptr<CaptureWriter> openPcapngCapture(const std::string &path, std::string &error) {
  return openWriter<PcapngCapture>(path, error);
}

std::unique_ptr<CaptureWriter> openCandumpLog(const std::string &path, std::string &error) {
  return openWriter<CandumpLog>(path, error);
}

std::unique_ptr<CaptureWriter> openFrameTable(TimestampMode mode) {
  return std::make_unique<FrameTable>(mode);
}

} // namespace canaltool
