// The files dump records into, a pcapng capture and a candump log, each with an interface
// per channel. Channels of several threads may record at once.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "formats/capture_writer.h"

namespace canaltool {

class CaptureRecording {
public:
  bool empty() const { return outputs_.empty(); }

  // Creates the files whose path is not empty; false (with the reason printed) when one
  // cannot be made. Each call below prints the reason when it returns false.
  bool open(const std::string &capturePath, const std::string &logPath);
  // Channels are numbered in the order they were added.
  bool addChannel(const std::string &name);
  bool record(size_t channel, std::int64_t hostMicros, const canalMsg &message);
  bool flush();

private:
  struct Output {
    std::string path;
    std::unique_ptr<CaptureWriter> writer;
    std::vector<std::uint32_t> channels; // the writer's index of each channel
  };

  static bool failed(const Output &output);

  std::vector<Output> outputs_;
  std::mutex mutex_;
};

} // namespace canaltool
