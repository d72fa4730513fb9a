// A file a capture writer writes into, or stdout ("-", switched to binary mode on Windows for
// binary formats), with a buffer large enough for a whole batch of frames.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "formats/capture_writer.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace canaltool {

// Holds a whole batch of frames, so that a flush hands them over in one write.
constexpr std::size_t OUTPUT_BUFFER = 64 * 1024;

class OutputFile {
public:
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;
  OutputFile() = default;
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

// A writer of the given type opened on path; null with the reason in error.
template <typename Writer>
std::unique_ptr<CaptureWriter> openWriter(const std::string &path, std::string &error) {
  auto writer = std::make_unique<Writer>();
  if (!writer->open(path, error)) {
    return nullptr;
  }
  return writer;
}

} // namespace canaltool
