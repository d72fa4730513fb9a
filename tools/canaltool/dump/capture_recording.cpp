/*
 * Writes each frame to every output that was given a path, through one writer per output. The
 * calls have an order: open the outputs, add the channels, then record and flush, which share a
 * lock so that several threads may call them. With no outputs, each call succeeds and writes
 * nothing.
 */
#include "dump/capture_recording.h"

#include <cerrno>
#include <cstring>

#include "driver/tool_context.h"
#include "formats/format_table.h"

namespace canaltool {

bool CaptureRecording::open(const std::string &capturePath, const std::string &logPath) {
  const struct {
    const std::string &path;
    const CaptureFormat &format;
  } files[] = {{capturePath, captureFormat("pcapng")}, {logPath, captureFormat("candump log")}};
  for (const auto &file : files) {
    if (file.path.empty()) {
      continue;
    }
    std::string error;
    std::unique_ptr<CaptureWriter> writer = file.format.openWriter(file.path, error);
    if (!writer) {
      printError(error);
      return false;
    }
    outputs_.push_back({file.path, std::move(writer), {}});
  }
  return true;
}

// Takes no lock, so all channels must be added before the recording threads start.
bool CaptureRecording::addChannel(const std::string &name) {
  for (Output &output : outputs_) {
    std::uint32_t index = 0;
    if (!output.writer->addChannel(name, index)) {
      return failed(output);
    }
    // The position in this list is the channel number that record takes, so each output needs one
    // entry per channel.
    output.channels.push_back(index);
  }
  return true;
}

bool CaptureRecording::record(size_t channel, std::int64_t hostMicros, const canalMsg &message) {
  // One lock covers all outputs, so frames stand in the same order in each.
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

// Reads errno, so it must be called straight after the writer's failure, before another call can
// change it.
bool CaptureRecording::failed(const Output &output) {
  printError("cannot write " + (output.path == STDOUT_PATH ? "stdout" : output.path) + ": " +
             std::strerror(errno));
  return false;
}

} // namespace canaltool
