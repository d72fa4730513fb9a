// What the capture writers share: the file (or stdout, "-") their frames are held for until
// a flush, and how one is opened.
#pragma once

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "formats/capture_writer.h"
#include "formats/frame_output.h"

namespace canaltool {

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
    if (!output_.flush()) {
      error = "cannot write " + path + ": " + std::strerror(errno);
      return false;
    }
    return true;
  }

  FrameOutput output_;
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
