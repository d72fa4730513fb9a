// Where a recording's bytes go: a file, or stdout. Frames are held until a flush, which hands
// them on in pieces of whole frames; a pipe takes each piece whole or not at all, so what its
// reader got ends at a frame's end even when the reader stalled and an interrupt ended the
// writing.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace canaltool {

// Whether two output paths ("-": stdout) name one existing file, through links and /dev/fd
// too; false when either does not exist yet.
bool namesOneFile(const std::string &first, const std::string &second);

class FrameOutput {
public:
  FrameOutput() = default;
  FrameOutput(const FrameOutput &) = delete;
  FrameOutput &operator=(const FrameOutput &) = delete;
  ~FrameOutput();

  // Creates (or truncates) the file, or takes stdout for "-"; false with the reason in error.
  bool open(const std::string &path, std::string &error);
  // One whole frame, or a header.
  void add(const void *bytes, std::size_t size);
  // false with errno set when the output failed, EINTR when it stalled and an interrupt came:
  // the frames not handed on stay held.
  bool flush();
  std::size_t heldFrames() const { return ends_.size(); }
  // Writes bytes over the start of a file that can be written anywhere (a regular file),
  // after flushing; true and nothing written for a pipe or a terminal.
  bool overwriteStart(const void *bytes, std::size_t size);

private:
  int fd_ = -1;
  bool owned_ = false;
  std::string held_;
  std::vector<std::size_t> ends_; // where each held frame ends in held_
};

} // namespace canaltool
