// Writes a pcapng capture of CAN frames: a section header, one interface (LINKTYPE_CAN_SOCKETCAN,
// microsecond timestamps) per channel, an enhanced packet block per frame. Once flushed, the
// blocks are the system's: a capture cut short by a crash reads up to its last whole block.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "canalusb/canal.h"

namespace canaltool {

class PcapngWriter {
public:
  // Takes each whole block; false when it cannot (errno tells why).
  using BlockSink = std::function<bool(const std::uint8_t *bytes, std::size_t size)>;

  // out is open for binary writing and stays the caller's.
  explicit PcapngWriter(FILE *out) : out_(out) {}
  explicit PcapngWriter(BlockSink sink) : sink_(std::move(sink)) {}

  // The section header; false when the write fails (errno tells why).
  bool start(const std::string &application);
  // Describes one more channel; frames name it by the index returned in index.
  bool addInterface(const std::string &name, std::uint32_t &index);
  bool write(std::uint32_t interfaceIndex, std::int64_t hostMicros, const canalMsg &message);
  // Hands what was written to a FILE to the system, so that it outlives this process.
  bool flush();

private:
  bool emit(std::uint32_t type, const std::vector<std::uint8_t> &body);

  FILE *out_ = nullptr;
  BlockSink sink_;
  std::uint32_t interfaces_ = 0;
};

} // namespace canaltool
