/*
 * Reads SocketCAN frames from a classic pcap capture, in either byte order and with micro- or
 * nanosecond times. The first next reads the file header, which settles byte order, time unit and
 * link type; each call then reads records until one holds a classic data or remote frame. Other
 * records are counted in skipped_, and an end inside a header or record sets cutShort_ without an
 * error. A damaged file sets error_, after which next keeps returning false.
 */
#include "formats/pcap.h"

#include <cstring>

#include "formats/captured_can_frame.h"
#include "formats/pcapng.h"

namespace canaltool {
namespace {

constexpr std::size_t FILE_HEADER_SIZE = 24;
constexpr std::size_t RECORD_HEADER_SIZE = 16;
constexpr std::size_t LINK_TYPE_OFFSET = 20;
// Far more than a CAN record needs; a longer one is a damaged file, not an allocation.
constexpr std::uint32_t MAX_RECORD_SIZE = 256u * 1024;
constexpr std::int64_t MICROS_PER_SECOND = 1'000'000;

} // namespace

bool isPcap(const std::uint8_t *head, std::size_t size) {
  std::uint32_t first = 0;
  if (size < sizeof first) {
    return false;
  }
  std::memcpy(&first, head, sizeof first);
  for (const std::uint32_t magic : {pcap::MICROSECOND_MAGIC, pcap::NANOSECOND_MAGIC}) {
    // The magic is compared in the host's byte order, so a file written in the other order shows
    // it reversed; both forms are accepted.
    if (first == magic || first == __builtin_bswap32(magic)) {
      return true;
    }
  }
  return false;
}

std::unique_ptr<CaptureReader> openPcapReader(FILE *in) {
  return std::make_unique<PcapReader>(in);
}

std::uint32_t PcapReader::u32(const std::uint8_t *bytes) const {
  std::uint32_t value = 0;
  // memcpy is used because the bytes may not be aligned for a 32-bit load.
  std::memcpy(&value, bytes, sizeof value);
  return swapped_ ? __builtin_bswap32(value) : value;
}

bool PcapReader::fail(const std::string &text) {
  error_ = text;
  return false;
}

bool PcapReader::readHeader() {
  std::uint8_t header[FILE_HEADER_SIZE];
  const std::size_t got = std::fread(header, 1, sizeof header, in_);
  if (got != sizeof header) {
    // An empty file simply has no frames, while one that stops after, say, 10 bytes was cut.
    cutShort_ = got != 0;
    return false;
  }
  std::uint32_t magic = 0;
  std::memcpy(&magic, header, sizeof magic);
  if (!isPcap(header, sizeof header)) {
    return fail("not a pcap capture (no magic)");
  }
  swapped_ = magic == __builtin_bswap32(pcap::MICROSECOND_MAGIC) ||
             magic == __builtin_bswap32(pcap::NANOSECOND_MAGIC);
  // u32 depends on swapped_, so the byte order has to be settled before this and the reads below.
  nanoseconds_ = u32(header) == pcap::NANOSECOND_MAGIC;
  // The low 16 bits name the link type; the upper ones may describe a frame check sequence.
  const std::uint32_t linkType = u32(header + LINK_TYPE_OFFSET) & 0xFFFFu;
  if (linkType != pcapng::LINKTYPE_CAN_SOCKETCAN) {
    return fail("a pcap capture of link type " + std::to_string(linkType) +
                ", not SocketCAN (227)");
  }
  started_ = true;
  return true;
}

bool PcapReader::next(RecordedFrame &frame) {
  if (!error_.empty() || (!started_ && !readHeader())) {
    return false;
  }
  for (;;) {
    std::uint8_t header[RECORD_HEADER_SIZE];
    const std::size_t got = std::fread(header, 1, sizeof header, in_);
    if (got != sizeof header) {
      cutShort_ = got != 0;
      return false;
    }
    // The record header holds the seconds at offset 0, the fraction at 4 and the number of stored
    // bytes at 8. That number is checked before it sizes the buffer.
    const std::uint32_t captured = u32(header + 8);
    if (captured > MAX_RECORD_SIZE) {
      return fail("damaged capture: a record of " + std::to_string(captured) + " bytes");
    }
    record_.resize(captured);
    // An empty record skips the read and is then counted as skipped, being shorter than a frame
    // header.
    if (captured != 0 && std::fread(record_.data(), 1, captured, in_) != captured) {
      cutShort_ = true;
      return false;
    }
    // The record has been read whole by now, so after a skip the file stands at the next record
    // header.
    if (decodeCapturedFrame(record_.data(), record_.size(), frame.message) !=
        CapturedFrameDecoding::Frame) {
      ++skipped_;
      continue;
    }
    const std::uint32_t fraction = u32(header + 4);
    frame.interfaceName = INTERFACE_NAME;
    // Nanoseconds are cut down to whole microseconds: 5 seconds and 123456789 ns give 5123456. The
    // seconds are widened to 64 bits first, as the product does not fit in 32.
    frame.hostMicros =
        std::int64_t{u32(header)} * MICROS_PER_SECOND + (nanoseconds_ ? fraction / 1000 : fraction);
    return true;
  }
}

} // namespace canaltool
