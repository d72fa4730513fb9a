// The ASCII log format (.asc) of the common CAN analysis tools, which python-can's ASCReader
// and ASCWriter also read and write:
//
//   date Mon Dec 25 11:32:03.123 AM 2026
//   base hex  timestamps absolute
//   internal events logged
//   Begin Triggerblock Mon Dec 25 11:32:03.123 AM 2026
//      0.000000 Start of measurement
//      0.001250 1  123             Rx   d 2 DE AD
//      0.002500 2  1ABCDEF0x       Rx   r 3
//   End TriggerBlock
//
// Dates are local time to the millisecond; each event's time is seconds since the trigger
// block's start ("timestamps relative": since the event before). Channels count from 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "canalusb/canal.h"
#include "formats/capture_reader.h"
#include "formats/capture_writer.h"

namespace canaltool {

class AscLogWriter {
public:
  // The file's first lines, dated at host time nowMicros.
  static std::string header(std::int64_t nowMicros);
  // The line of one frame of channel (0 for the first), preceded by the trigger block's start
  // before the first frame: the block starts at that frame's millisecond.
  std::string frame(std::uint32_t channel, std::int64_t hostMicros, const canalMsg &message);
  // The last line.
  static std::string footer();

private:
  bool started_ = false;
  std::int64_t blockStart_ = 0;
};

// Reads the classic CAN frames of an ASC log: hex or decimal, absolute or relative
// timestamps. Error frames and CAN FD frames are skipped and counted; other events (comments,
// statistics, markers) are passed over. Frames carry their channel number as interface name.
class AscLogReader : public CaptureReader {
public:
  // in is open for reading and stays the caller's.
  explicit AscLogReader(FILE *in) : in_(in) {}

  bool next(RecordedFrame &frame) override;
  const std::string &error() const override { return error_; }
  std::string notes(const std::string &path) const override {
    return recordingNotes(path, false, skipped_);
  }
  bool cutShort() const { return false; } // a line is whole or not a frame
  std::uint64_t skipped() const { return skipped_; }

private:
  enum class Line { Frame, Skipped, Other, Bad };
  Line parseEvent(const std::string &line, RecordedFrame &frame, std::string &error);
  void parseHeaderLine(const std::string &line);

  FILE *in_;
  std::uint64_t lineNumber_ = 0;
  int base_ = 16;
  bool relative_ = false;
  std::int64_t start_ = 0;    // host time of the trigger block's start
  std::int64_t previous_ = 0; // the last event's time since the start, for relative files
  std::uint64_t skipped_ = 0;
  std::string error_;
};

// Whether the start of a text file reads as an ASC log: its header lines.
bool looksLikeAscLog(const std::string &head);
// The same for the first bytes of any file.
bool isAscLog(const std::uint8_t *head, std::size_t size);
// in is open for reading and stays the caller's.
std::unique_ptr<CaptureReader> openAscLogReader(FILE *in);
// An ASC log at path ("-": stdout), its header written; null, with the reason in error, when
// it cannot be made.
std::unique_ptr<CaptureWriter> openAscLog(const std::string &path, std::string &error);

} // namespace canaltool
