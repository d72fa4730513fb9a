// Classic libpcap captures of CAN frames: read, as tcpdump and older Wireshark write them.
//
// Reads the CAN frames of a classic libpcap capture, as tcpdump and older Wireshark write it:
// either byte order, microsecond or nanosecond timestamps, link type LINKTYPE_CAN_SOCKETCAN.
// A capture of another link type is refused; error frames and CAN FD frames are skipped and
// counted. A capture that ends inside a record ends at its last whole one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "formats/capture_reader.h"

namespace canaltool {

namespace pcap {
constexpr std::uint32_t MICROSECOND_MAGIC = 0xA1B2C3D4u;
constexpr std::uint32_t NANOSECOND_MAGIC = 0xA1B23C4Du;
} // namespace pcap

class PcapReader : public CaptureReader {
public:
  // in is open for binary reading at the file header and stays the caller's.
  explicit PcapReader(FILE *in) : in_(in) {}

  bool next(RecordedFrame &frame) override;
  const std::string &error() const override { return error_; }
  std::string notes(const std::string &path) const override {
    return recordingNotes(path, cutShort_, skipped_);
  }
  bool cutShort() const { return cutShort_; }
  std::uint64_t skipped() const { return skipped_; }

  // The name frames carry: the file names no interface.
  static constexpr const char *INTERFACE_NAME = "if0";

private:
  bool readHeader();
  std::uint32_t u32(const std::uint8_t *bytes) const;
  bool fail(const std::string &text);

  FILE *in_;
  bool started_ = false;
  bool swapped_ = false;
  bool nanoseconds_ = false;
  bool cutShort_ = false;
  std::uint64_t skipped_ = 0;
  std::vector<std::uint8_t> record_;
  std::string error_;
};

// True when a file starting with these bytes is a pcap capture: its magic, in either byte
// order.
bool isPcap(const std::uint8_t *head, std::size_t size);
std::unique_ptr<CaptureReader> openPcapReader(FILE *in);

} // namespace canaltool
