#include "dump/capture_recording.h"

#include <cerrno>
#include <cstring>

#include "common/error_report.h"
#include "formats/frame_output.h"
#include "formats/output_file.h"

namespace canaltool {
namespace {

// candump's table (or its log layout) on stdout, a printer per channel.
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

} // namespace

bool CaptureRecording::open(const std::vector<RecordingFile> &files, TimestampMode table) {
  for (const RecordingFile &file : files) {
    // A file an output before just created may be this one's too.
    for (const Output &output : outputs_) {
      if (namesOneFile(output.path, file.path)) {
        printError("two recordings cannot go to one file: " + file.path);
        return false;
      }
    }
    std::string error;
    std::unique_ptr<CaptureWriter> writer = file.format->openWriter(file.path, error);
    if (!writer) {
      printError(error);
      return false;
    }
    outputs_.push_back({file.path, std::move(writer), {}});
  }
  if (outputs_.empty()) {
    outputs_.push_back({STDOUT_PATH, std::make_unique<FrameTable>(table), {}});
  }
  return true;
}

bool CaptureRecording::addChannel(const std::string &name) {
  for (Output &output : outputs_) {
    std::uint32_t index = 0;
    if (!output.writer->addChannel(name, index)) {
      return failed(output);
    }
    output.channels.push_back(index);
  }
  return true;
}

bool CaptureRecording::record(size_t channel, std::int64_t hostMicros, const canalMsg &message) {
  const std::lock_guard<std::mutex> lock(mutex_);
  for (Output &output : outputs_) {
    if (!output.writer->write(output.channels[channel], hostMicros, message)) {
      return failed(output);
    }
  }
  return true;
}

bool CaptureRecording::flush() {
  const std::lock_guard<std::mutex> lock(mutex_);
  for (Output &output : outputs_) {
    if (!output.writer->flush()) {
      return failed(output);
    }
  }
  return true;
}

bool CaptureRecording::finish() {
  const std::lock_guard<std::mutex> lock(mutex_);
  for (Output &output : outputs_) {
    if (!output.writer->finish()) {
      return failed(output);
    }
  }
  return true;
}

bool CaptureRecording::failed(const Output &output) {
  const std::string name = output.path == STDOUT_PATH ? "stdout" : output.path;
  if (errno == EINTR) {
    printError("interrupted while " + name + " took nothing: " +
               std::to_string(output.writer->heldFrames()) + " frames not written");
  } else {
    printError("cannot write " + name + ": " + std::strerror(errno));
  }
  return false;
}

} // namespace canaltool
