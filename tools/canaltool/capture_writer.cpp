/*
 * Implements the recording formats behind CaptureWriter. A write turns a frame into bytes or text
 * and adds it to the shared output_, where it is held until flush hands it on; a full output
 * therefore shows up as a failed flush rather than a failed write. HeldOutputWriter supplies that
 * part, and the derived classes add their layout, channel numbering and ending. The open functions
 * at the end return a writer ready for addChannel, which has to come before the writes that use
 * its index.
 */
#include "capture_writer.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "dump_format.h"
#include "formats/asc_log.h"
#include "formats/blf_log.h"
#include "pcapng_writer.h"

namespace canaltool {
namespace {

// What every writer shares: the output its frames are held in until a flush.
class HeldOutputWriter : public CaptureWriter {
public:
  bool flush() override { return output_.flush(); }
  std::size_t heldFrames() const override { return output_.heldFrames(); }

protected:
  // Opens the file and hands it the header; false with the reason in error.
  bool openWithHeader(const std::string &path, const void *header, std::size_t size,
                      std::string &error) {
    if (!output_.open(path, error)) {
      return false;
    }
    output_.add(header, size);
    // Flushed at once, so that a file that cannot be written is reported when it is opened and not
    // in the middle of a recording.
    if (!output_.flush()) {
      error = "cannot write " + path + ": " + std::strerror(errno);
      return false;
    }
    return true;
  }

  FrameOutput output_;
};

class PcapngCapture : public HeldOutputWriter {
public:
  bool open(const std::string &path, std::string &error) {
    if (!output_.open(path, error)) {
      return false;
    }
    // The sink keeps a pointer to this object, which therefore must not move; openWriter holds it
    // on the heap. It returns true because adding only holds the bytes.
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
    // The interface's description is handed on right away, ahead of the frames that refer to it.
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
    // at() throws for an index addChannel never gave out, where plain indexing would read past the
    // end.
    const std::string line =
        formatLogLine(static_cast<std::uint64_t>(hostMicros), names_.at(channel), message) + "\n";
    output_.add(line.data(), line.size());
    return true;
  }

private:
  std::vector<std::string> names_;
};

// Numbers channels in the order they are added.
class NumberedChannels : public HeldOutputWriter {
public:
  bool addChannel(const std::string &, std::uint32_t &index) override {
    index = channels_++;
    return true;
  }

private:
  std::uint32_t channels_ = 0;
};

class AscLog : public NumberedChannels {
public:
  bool open(const std::string &path, std::string &error) {
    const std::string header = AscLogWriter::header(static_cast<std::int64_t>(wallClockMicros()));
    return openWithHeader(path, header.data(), header.size(), error);
  }
  bool write(std::uint32_t channel, std::int64_t hostMicros, const canalMsg &message) override {
    const std::string lines = writer_.frame(channel, hostMicros, message);
    output_.add(lines.data(), lines.size());
    return true;
  }
  bool finish() override {
    // The footer is added after the frames still held, and the one flush then hands on both.
    const std::string footer = AscLogWriter::footer();
    output_.add(footer.data(), footer.size());
    return output_.flush();
  }

private:
  AscLogWriter writer_;
};

class BlfLog : public NumberedChannels {
public:
  bool open(const std::string &path, std::string &error) {
    const std::vector<std::uint8_t> header = writer_.header();
    return openWithHeader(path, header.data(), header.size(), error);
  }
  bool write(std::uint32_t channel, std::int64_t hostMicros, const canalMsg &message) override {
    // A true result means the frames gathered so far are due as a container. Until then a frame
    // exists only in writer_, not in output_.
    if (writer_.frame(channel, hostMicros, message)) {
      takeContainer();
    }
    return true;
  }
  bool flush() override {
    // Takes the container even if it is not full; otherwise the frames still in writer_ would miss
    // this flush. Frequent flushes thus make smaller containers.
    takeContainer();
    return output_.flush();
  }
  // The header again, now with the counts and the stop time, where the file allows it.
  bool finish() override {
    // The comma fixes the order: the last container is taken first, so that the header is built
    // after it and can count it.
    const std::vector<std::uint8_t> header = (takeContainer(), writer_.header());
    return output_.overwriteStart(header.data(), header.size());
  }

private:
  void takeContainer() {
    const std::vector<std::uint8_t> container = writer_.takeContainer();
    if (!container.empty()) {
      output_.add(container.data(), container.size());
    }
  }

  // The start time is the moment the writer is constructed, before open asks for the first header.
  BlfLogWriter writer_{static_cast<std::int64_t>(wallClockMicros())};
};

class FrameTable : public HeldOutputWriter {
public:
  explicit FrameTable(TimestampMode mode) : mode_(mode) {
    // A constructor has no result to return, so the outcome of opening stdout is dropped here.
    std::string unused;
    output_.open(STDOUT_PATH, unused);
  }
  bool addChannel(const std::string &name, std::uint32_t &index) override {
    index = static_cast<std::uint32_t>(printers_.size());
    printers_.emplace_back(name, mode_, false, stdout);
    return true;
  }
  bool write(std::uint32_t channel, std::int64_t, const canalMsg &message) override {
    // The printer only formats the line; the text goes through output_ like the other formats, so
    // it too waits for a flush. The host time passed in is not used.
    const std::string line = printers_.at(channel).line(message) + "\n";
    output_.add(line.data(), line.size());
    return true;
  }

private:
  TimestampMode mode_;
  std::vector<FramePrinter> printers_;
};

// A template because open is not part of CaptureWriter: each format has its own. When it fails,
// the half-made writer is destroyed and the caller gets null with the reason in error.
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

std::unique_ptr<CaptureWriter> openAscLog(const std::string &path, std::string &error) {
  return openWriter<AscLog>(path, error);
}

std::unique_ptr<CaptureWriter> openBlfLog(const std::string &path, std::string &error) {
  return openWriter<BlfLog>(path, error);
}

std::unique_ptr<CaptureWriter> openFrameTable(TimestampMode mode) {
  return std::make_unique<FrameTable>(mode);
}

} // namespace canaltool
