// The binary logging format (.blf) of the common CAN analysis tools, as python-can's
// BLFReader and BLFWriter read and write it: a 144-byte file header ("LOGG", counts, start
// and stop as local dates to the millisecond), then objects ("LOBJ"): log containers that
// hold, plain or deflated, the CAN message objects, stamped in nanoseconds or 10 us since the
// start. Channels count from 1. All numbers are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "canalusb/canal.h"
#include "formats/capture_reader.h"
#include "formats/capture_writer.h"

namespace canaltool {

class BlfLogWriter {
public:
  static constexpr std::size_t FILE_HEADER_SIZE = 144;

  // The measurement starts at host time startMicros, to the millisecond below it.
  explicit BlfLogWriter(std::int64_t startMicros);

  // The file header with what was written so far: written first, and again over the first
  // one when the file ends and can be rewritten.
  std::vector<std::uint8_t> header() const;
  // One frame of channel (0 for the first) into the container being filled; true when that
  // container is full and should be taken.
  bool frame(std::uint32_t channel, std::int64_t hostMicros, const canalMsg &message);
  // The container of the frames since the last one, uncompressed; empty when there are none.
  std::vector<std::uint8_t> takeContainer();

  // Frames per container: a container of them is one atomic write to a pipe.
  static constexpr std::size_t FRAMES_PER_CONTAINER = 84;

private:
  std::int64_t start_;
  std::int64_t stop_;
  std::uint64_t fileSize_ = FILE_HEADER_SIZE;
  std::uint64_t uncompressedSize_ = FILE_HEADER_SIZE;
  std::uint32_t objects_ = 0;
  std::size_t pendingFrames_ = 0;
  std::vector<std::uint8_t> pending_;
};

// Reads the classic CAN frames (CAN_MESSAGE, CAN_MESSAGE2) of a BLF file. Error frames and CAN
// FD frames are skipped and counted, other objects passed over; objects may span containers.
// Frames carry their channel number as interface name. A file that ends inside an object
// ends at its last whole frame.
class BlfLogReader : public CaptureReader {
public:
  // in is open for binary reading at the file header and stays the caller's.
  explicit BlfLogReader(FILE *in) : in_(in) {}

  bool next(RecordedFrame &frame) override;
  const std::string &error() const override { return error_; }
  std::string notes(const std::string &path) const override {
    return recordingNotes(path, cutShort_, skipped_);
  }
  bool cutShort() const { return cutShort_; }
  std::uint64_t skipped() const { return skipped_; }

private:
  bool readHeader();
  bool readContainer();
  // An object of the container data at pos_; false when more data is needed.
  bool parseObject(RecordedFrame &frame, bool &taken);
  bool fail(const std::string &text);

  FILE *in_;
  bool started_ = false;
  bool cutShort_ = false;
  std::int64_t start_ = 0;
  std::vector<std::uint8_t> data_; // uncompressed container data not yet parsed, from pos_
  std::size_t pos_ = 0;
  std::uint64_t skipped_ = 0;
  std::string error_;
};

// Whether a file's first bytes are a BLF file header's.
bool isBlfLog(const std::uint8_t *head, std::size_t size);
// in is open for binary reading at the file header and stays the caller's.
std::unique_ptr<CaptureReader> openBlfLogReader(FILE *in);
// A BLF log at path ("-": stdout), its header written; null, with the reason in error, when it
// cannot be made. Its header is written again at the end where the file allows it.
std::unique_ptr<CaptureWriter> openBlfLog(const std::string &path, std::string &error);

} // namespace canaltool
