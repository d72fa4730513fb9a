// pcapng captures of CAN frames (LINKTYPE_CAN_SOCKETCAN), as Wireshark reads them.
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
#include "formats/recorded_frame.h"

// The pieces of the file format canaltool writes and reads.
namespace canaltool::pcapng {

constexpr std::uint32_t SECTION_HEADER_BLOCK = 0x0A0D0D0Au;
constexpr std::uint32_t INTERFACE_DESCRIPTION_BLOCK = 1;
constexpr std::uint32_t ENHANCED_PACKET_BLOCK = 6;
constexpr std::uint32_t BYTE_ORDER_MAGIC = 0x1A2B3C4Du;
constexpr std::uint32_t BYTE_ORDER_MAGIC_SWAPPED = 0x4D3C2B1Au;

constexpr std::uint16_t LINKTYPE_CAN_SOCKETCAN = 227;

constexpr std::uint16_t OPT_END = 0;
constexpr std::uint16_t OPT_SHB_USERAPPL = 4;
constexpr std::uint16_t OPT_IF_NAME = 2;
constexpr std::uint16_t OPT_IF_TSRESOL = 9;
constexpr std::uint16_t OPT_IF_TSOFFSET = 14;
constexpr std::uint8_t TSRESOL_MICROSECONDS = 6;

// Block type, total length; and the total length again after the body.
constexpr std::uint32_t BLOCK_FRAME_SIZE = 12;

} // namespace canaltool::pcapng

namespace canaltool {

// Reads the CAN frames of a pcapng capture: the LINKTYPE_CAN_SOCKETCAN interfaces of every
// section, in either byte order and at any timestamp resolution. Packets of other link types,
// error frames and CAN FD frames are skipped and counted. A capture that ends inside a block,
// as one cut short by a crash does, ends at its last whole block.
class PcapngReader : public CaptureReader {
public:
  // in is open for binary reading at the section header and stays the caller's.
  explicit PcapngReader(FILE *in) : in_(in) {}

  // The next frame; false at the end of the capture, or with error() set when it is not one.
  bool next(RecordedFrame &frame) override;
  const std::string &error() const override { return error_; }
  std::string notes(const std::string &path) const override;
  bool endedInsideABlock() const { return cutShort_; }
  std::uint64_t skipped() const { return skipped_; }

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

// Writes a pcapng capture of CAN frames: a section header, one interface (LINKTYPE_CAN_SOCKETCAN,
// microsecond timestamps) per channel, an enhanced packet block per frame. Once flushed, the
// blocks are the system's: a capture cut short by a crash reads up to its last whole block.
class PcapngWriter {
public:
  // out is open for binary writing and stays the caller's.
  explicit PcapngWriter(FILE *out) : out_(out) {}

  // The section header; false when the write fails (errno tells why).
  bool start(const std::string &application);
  // Describes one more channel; frames name it by the index returned in index.
  bool addInterface(const std::string &name, std::uint32_t &index);
  bool write(std::uint32_t interfaceIndex, std::int64_t hostMicros, const canalMsg &message);
  // Hands what was written to the system, so that it outlives this process.
  bool flush();

private:
  bool emit(std::uint32_t type, const std::vector<std::uint8_t> &body);

  FILE *out_;
  std::uint32_t interfaces_ = 0;
};

// True when a file starting with these bytes is a pcapng capture: its section header's type.
bool isPcapng(const std::uint8_t *head, std::size_t size);
// in is open for binary reading at the section header and stays the caller's.
std::unique_ptr<CaptureReader> openPcapngReader(FILE *in);
// A capture file at path ("-": stdout) with its section header written; null, with the reason
// in error, when it cannot be made.
std::unique_ptr<CaptureWriter> openPcapngCapture(const std::string &path, std::string &error);

} // namespace canaltool
