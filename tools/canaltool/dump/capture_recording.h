// Where dump puts frames: captures and logs, each with an interface per channel, or else
// candump's table on stdout. Channels of several threads may record at once.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "formats/capture_writer.h"
#include "formats/format_table.h"
#include "formats/frame_printer.h"

namespace canaltool {

// A file to record into ("-": stdout) and its format, one with a writer.
struct RecordingFile {
  std::string path;
  const CaptureFormat *format;
};

class CaptureRecording {
public:
  // Creates the files, or the table on stdout when there are none; false (with the reason
  // printed) when one cannot be made. Each call below prints the reason when it returns
  // false.
  bool open(const std::vector<RecordingFile> &files, TimestampMode table);
  // Channels are numbered in the order they were added.
  bool addChannel(const std::string &name);
  bool record(size_t channel, std::int64_t hostMicros, const canalMsg &message);
  bool flush();
  // Ends every file as its format ends.
  bool finish();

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
