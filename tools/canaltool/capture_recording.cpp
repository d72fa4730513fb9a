#include "capture_recording.h"

#include <cerrno>
#include <cstring>

#include "tool_context.h"

namespace canaltool {

bool CaptureRecording::open(const std::string &capturePath, const std::string &logPath,
                            TimestampMode table) {
  const struct {
    const std::string &path;
    std::unique_ptr<CaptureWriter> (*open)(const std::string &, std::string &);
  } files[] = {{capturePath, openPcapngCapture}, {logPath, openCandumpLog}};
  for (const auto &file : files) {
    if (file.path.empty()) {
      continue;
    }
    // A file the first output just created may be the second one's too.
    if (!outputs_.empty() && namesOneFile(outputs_.front().path, file.path)) {
      printError("the capture and the log cannot go to one file");
      return false;
    }
    std::string error;
    std::unique_ptr<CaptureWriter> writer = file.open(file.path, error);
    if (!writer) {
      printError(error);
      return false;
    }
    outputs_.push_back({file.path, std::move(writer), {}});
  }
  if (outputs_.empty()) {
    outputs_.push_back({STDOUT_PATH, openFrameTable(table), {}});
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
