/*
 * Sends recorded frames to several outputs at once, or to a table on stdout when no file is given.
 * open fills outputs_, addChannel registers a channel with each of them, and record, flush and
 * finish then go through them under mutex_. addChannel takes no lock, so channels must be in place
 * before other threads record.
 */
#include "capture_recording.h"

#include <cerrno>
#include <cstring>

#include "tool_context.h"

namespace canaltool {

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
    // Writers number channels themselves, so the number is kept per output; its position in the
    // list is the channel argument that record takes.
    output.channels.push_back(index);
  }
  return true;
}

bool CaptureRecording::record(size_t channel, std::int64_t hostMicros, const canalMsg &message) {
  const std::lock_guard<std::mutex> lock(mutex_);
  for (Output &output : outputs_) {
    if (!output.writer->write(output.channels[channel], hostMicros, message)) {
      // The first failure ends the call: outputs later in the list do not get this frame.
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

// Called with mutex_ held by record, flush and finish, so it must not lock it. It relies on errno
// from the failed writer call.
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
