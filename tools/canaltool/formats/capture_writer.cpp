/*
 * Implements the two recording outputs, pcapng and candump log, behind the CaptureWriter
 * interface. openWriter makes a writer, opens it and gives it out only when that worked, so add
 * channels and write frames only after that. Both write through an OutputFile, which owns the file
 * or borrows stdout. A frame names its channel by the index addChannel gave, and may stay in a
 * buffer until flush.
 */
#include "formats/capture_writer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "formats/dump_format.h"
#include "formats/pcapng_writer.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace canaltool {
namespace {

// Holds a whole batch of frames, so that a flush hands them over in one write.
constexpr std::size_t OUTPUT_BUFFER = 64 * 1024;

class OutputFile {
public:
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;
  OutputFile() = default;
  // stdout belongs to the process, so it is flushed but left open. Closing happens in this body,
  // before buffer_ is destroyed, because fclose may still write out of that buffer.
  ~OutputFile() {
    if (file_ != nullptr && file_ != stdout) {
      std::fclose(file_);
    } else if (file_ == stdout) {
      std::fflush(stdout);
    }
  }

  bool open(const std::string &path, bool binary, std::string &error) {
    if (path == STDOUT_PATH) {
      file_ = stdout;
#ifdef _WIN32
      if (binary) {
        _setmode(_fileno(stdout), _O_BINARY);
      }
#endif
    } else {
      file_ = std::fopen(path.c_str(), binary ? "wb" : "w");
      if (file_ == nullptr) {
        error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
      }
      // setvbuf has to come before the first write to the stream. It keeps a pointer into buffer_,
      // which must therefore not be resized again while the file is open.
      buffer_.resize(OUTPUT_BUFFER);
      std::setvbuf(file_, buffer_.data(), _IOFBF, buffer_.size());
    }
    return true;
  }
  FILE *get() const {
    return file_;
  }

private:
  FILE *file_ = nullptr;
  std::vector<char> buffer_;
};

class PcapngCapture : public CaptureWriter {
public:
  bool open(const std::string &path, std::string &error) {
    if (!file_.open(path, true, error)) {
      return false;
    }
    writer_ = std::make_unique<PcapngWriter>(file_.get());
    // Flushing right after the start makes an output that cannot take even the first bytes fail
    // here, where the path can be named, and not at the first frame.
    if (!writer_->start("canaltool") || !writer_->flush()) {
      error = "cannot write " + path + ": " + std::strerror(errno);
      return false;
    }
    return true;
  }
  bool addChannel(const std::string &name, std::uint32_t &index) override {
    return writer_->addInterface(name, index) && writer_->flush();
  }
  bool write(std::uint32_t channel, std::int64_t hostMicros, const canalMsg &message) override {
    return writer_->write(channel, hostMicros, message);
  }
  bool flush() override { return writer_->flush(); }

private:
  OutputFile file_; // declared first: the writer goes before its file
  std::unique_ptr<PcapngWriter> writer_;
};

class CandumpLog : public CaptureWriter {
public:
  bool open(const std::string &path, std::string &error) { return file_.open(path, false, error); }
  bool addChannel(const std::string &name, std::uint32_t &index) override {
    // The index is the name's position: the first channel gets 0, the second 1. Names are only
    // appended, so an index stays valid for the writer's life. Nothing reaches the file yet, as
    // each log line carries its own interface name.
    index = static_cast<std::uint32_t>(names_.size());
    names_.push_back(name);
    return true;
  }
  bool write(std::uint32_t channel, std::int64_t hostMicros, const canalMsg &message) override {
    // channel must come from addChannel, since at() throws for another index. hostMicros must not
    // be negative, as it is cast to an unsigned time.
    const std::string line =
        formatLogLine(static_cast<std::uint64_t>(hostMicros), names_.at(channel), message) + "\n";
    return std::fwrite(line.data(), 1, line.size(), file_.get()) == line.size();
  }
  bool flush() override { return std::fflush(file_.get()) == 0; }

private:
  OutputFile file_;
  std::vector<std::string> names_;
};

template <typename Writer>
std::unique_ptr<CaptureWriter> openWriter(const std::string &path, std::string &error) {
  // Writer needs an open(path, error) of its own, which is not part of CaptureWriter. When it
  // fails, the half-opened writer is destroyed here and its file closed with it.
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

} // namespace canaltool
