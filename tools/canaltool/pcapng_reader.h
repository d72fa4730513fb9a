// Reads the CAN frames of a pcapng capture: the LINKTYPE_CAN_SOCKETCAN interfaces of every
// section, in either byte order and at any timestamp resolution. Packets of other link types,
// error frames and CAN FD frames are skipped and counted. A capture that ends inside a block,
// as one cut short by a crash does, ends at its last whole block.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "formats/recording_reader.h"

namespace canaltool {

class PcapngReader : public RecordingReader {
public:
  // in is open for binary reading at the section header and stays the caller's.
  explicit PcapngReader(FILE *in) : in_(in) {}

  // The next frame; false at the end of the capture, or with error() set when it is not one.
  bool next(RecordedFrame &frame) override;
  const std::string &error() const override { return error_; }
  bool endedInsideABlock() const { return cutShort_; }
  bool cutShort() const override { return cutShort_; }
  std::uint64_t skipped() const override { return skipped_; }

private:
  struct Interface {
    std::uint16_t linkType = 0;
    std::string name;
    std::uint8_t tsresol = 6;
    std::int64_t offsetSeconds = 0;
  };

  bool readBlock(std::uint32_t &type, std::vector<std::uint8_t> &body);
  bool startSection(const std::vector<std::uint8_t> &body);
  bool addInterface(const std::vector<std::uint8_t> &body);
  // false (with error_ set) when the packet is malformed; taken tells whether frame holds one.
  bool readPacket(const std::vector<std::uint8_t> &body, RecordedFrame &frame, bool &taken);
  std::uint16_t u16(const std::uint8_t *bytes) const;
  std::uint32_t u32(const std::uint8_t *bytes) const;
  bool fail(const std::string &text);

  FILE *in_;
  bool swapped_ = false;
  bool inSection_ = false;
  bool cutShort_ = false;
  std::vector<Interface> interfaces_;
  std::uint64_t skipped_ = 0;
  std::string error_;
};

} // namespace canaltool
