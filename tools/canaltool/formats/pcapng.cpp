/*
 * Reads and writes CAN frames in pcapng captures, block by block. When reading, next pulls a block
 * through readBlock and passes its body on by type: a section header sets the byte order and
 * empties the interface list, interface descriptions fill it, and packets look up their link type,
 * name and time scale there, so blocks must be taken in file order. When writing, bodies are built
 * in memory in host byte order and emit puts the type and lengths around them. The section header
 * has to be written first, and an interface before its packets.
 */
#include "formats/pcapng.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

#include "formats/captured_can_frame.h"
#include "formats/output_file.h"

namespace canaltool {

// Reading.

namespace {

// Far more than any CAN packet block needs; a longer one is taken as a damaged file rather
// than allocated.
constexpr std::uint32_t MAX_BLOCK_SIZE = 16u << 20;
constexpr std::size_t SECTION_HEADER_FIXED = 16; // magic, version, section length
constexpr std::size_t INTERFACE_FIXED = 8;       // link type, reserved, snap length
constexpr std::size_t PACKET_FIXED = 20;         // interface, timestamp, lengths
constexpr std::int64_t MICROS_PER_SECOND = 1'000'000;

// Microseconds of a timestamp counted in the resolution if_tsresol gives: 10^-n seconds, or
// 2^-n when its top bit is set.
std::int64_t toMicros(std::uint64_t units, std::uint8_t tsresol) {
  const unsigned exponent = tsresol & 0x7Fu;
  if ((tsresol & 0x80u) != 0) {
    // With tsresol 0x8A the exponent is 10, so 2048 units are 2048 * 1e6 / 1024 = 2000000 us.
    const long double micros =
        std::ldexp(static_cast<long double>(units) * 1e6L, -static_cast<int>(exponent));
    // A damaged file may name a time no 64-bit count holds: the latest one it can.
    constexpr long double LATEST = static_cast<long double>(INT64_MAX);
    // Compared with >= because INT64_MAX can round up to 2^63 as a long double, and converting
    // that back to 64 bits would be undefined.
    return micros >= LATEST ? INT64_MAX : static_cast<std::int64_t>(micros);
  }
  // Units of a microsecond or coarser are scaled up: exponent 3 gives a scale of 1000, so 5 units
  // become 5000 us. The limit is divided rather than the units multiplied, so that the test itself
  // cannot overflow.
  if (exponent <= 6) {
    std::uint64_t scale = 1;
    for (unsigned i = exponent; i < 6; ++i) {
      scale *= 10;
    }
    return units > static_cast<std::uint64_t>(INT64_MAX) / scale
               ? INT64_MAX
               : static_cast<std::int64_t>(units * scale);
  }
  std::uint64_t divisor = 1;
  // Finer units are divided down, dropping the fraction: exponent 9 gives a divisor of 1000. The
  // bound of 25 stops at 10^19, the largest power of ten that 64 bits hold.
  for (unsigned i = 6; i < exponent && i < 25; ++i) {
    divisor *= 10;
  }
  return static_cast<std::int64_t>(units / divisor);
}

// The interface's if_tsoffset added, in whole seconds. A damaged file may name an offset or a
// sum no 64-bit microsecond count holds: then the earliest or latest one it can.
std::int64_t withOffset(std::int64_t micros, std::int64_t offsetSeconds) {
  // toMicros gives no negative times, so an overflow can only go the way the offset points, and
  // its sign picks the limit.
  const std::int64_t limit = offsetSeconds < 0 ? INT64_MIN : INT64_MAX;
  std::int64_t offset = 0;
  std::int64_t sum = 0;
  if (__builtin_mul_overflow(offsetSeconds, MICROS_PER_SECOND, &offset) ||
      __builtin_add_overflow(micros, offset, &sum)) {
    return limit;
  }
  return sum;
}

} // namespace

// Copied with memcpy because a field in a block body need not be aligned for its type. The result
// depends on swapped_, so it is right only once readBlock has seen the section's magic.
std::uint16_t PcapngReader::u16(const std::uint8_t *bytes) const {
  std::uint16_t value = 0;
  std::memcpy(&value, bytes, sizeof value);
  return swapped_ ? __builtin_bswap16(value) : value;
}

std::uint32_t PcapngReader::u32(const std::uint8_t *bytes) const {
  std::uint32_t value = 0;
  std::memcpy(&value, bytes, sizeof value);
  return swapped_ ? __builtin_bswap32(value) : value;
}

// Returns false so that callers can fail in one statement. The text left in error_ also stops next
// for good.
bool PcapngReader::fail(const std::string &text) {
  error_ = text;
  return false;
}

// One block's type and body (what lies between the lengths). false at the end of the file,
// inside a block too (cutShort_), or with error_ set when the block cannot be one.
bool PcapngReader::readBlock(std::uint32_t &type, std::vector<std::uint8_t> &body) {
  std::uint8_t header[8];
  const std::size_t got = std::fread(header, 1, sizeof header, in_);
  if (got != sizeof header) {
    // No bytes at all is an end between two blocks; one to seven bytes are a header that was cut
    // off.
    cutShort_ = got != 0;
    return false;
  }
  std::memcpy(&type, header, sizeof type); // the section header's type reads the same both ways
  std::uint32_t magic = 0;
  const bool sectionHeader = type == pcapng::SECTION_HEADER_BLOCK;
  // The byte order has to be known before the length can be decoded, so the magic, the first four
  // bytes of the body, is read ahead here. This happens for each section header, as sections may
  // differ in byte order.
  if (sectionHeader) {
    if (std::fread(&magic, 1, sizeof magic, in_) != sizeof magic) {
      cutShort_ = true;
      return false;
    }
    if (magic != pcapng::BYTE_ORDER_MAGIC && magic != pcapng::BYTE_ORDER_MAGIC_SWAPPED) {
      return fail("not a pcapng capture (no byte-order magic)");
    }
    swapped_ = magic == pcapng::BYTE_ORDER_MAGIC_SWAPPED;
  } else if (!inSection_) {
    return fail("not a pcapng capture (no section header)");
  }
  // Decoded again from the raw header, now that swapped_ is settled for this block.
  type = u32(header);
  const std::uint32_t total = u32(header + 4);
  // The smallest total is 12 bytes, or 16 for a section header, whose magic is already read. This
  // keeps the subtraction below from wrapping and leaves room for the magic in the body.
  if (total < pcapng::BLOCK_FRAME_SIZE + (sectionHeader ? sizeof magic : 0) || total % 4 != 0 ||
      total > MAX_BLOCK_SIZE) {
    return fail("damaged capture: a block of " + std::to_string(total) + " bytes");
  }
  body.resize(total - pcapng::BLOCK_FRAME_SIZE);
  const std::size_t read = sectionHeader ? sizeof magic : 0;
  if (read != 0) { // an empty body may have no storage at all
    // Puts the magic back at the front, so that the body has the offsets of the file; the fread
    // below goes on after it.
    std::memcpy(body.data(), &magic, read);
  }
  std::uint8_t trailer[4];
  const std::size_t rest = body.size() - read;
  if ((rest != 0 && std::fread(body.data() + read, 1, rest, in_) != rest) ||
      std::fread(trailer, 1, sizeof trailer, in_) != sizeof trailer) {
    cutShort_ = true;
    return false;
  }
  if (u32(trailer) != total) {
    return fail("damaged capture: a block's two lengths differ");
  }
  return true;
}

// Runs after readBlock has set swapped_ from the same block. The section length is not used: a
// section lasts until the next section header.
bool PcapngReader::startSection(const std::vector<std::uint8_t> &body) {
  if (body.size() < SECTION_HEADER_FIXED) {
    return fail("damaged capture: a short section header");
  }
  // Only the major version, at offset 4, is checked; the minor one at offset 6 is ignored.
  if (u16(body.data() + 4) != 1) {
    return fail("pcapng version " + std::to_string(u16(body.data() + 4)) + " is not read");
  }
  inSection_ = true;
  interfaces_.clear(); // interface numbers start again in every section
  return true;
}

// Interfaces of other link types are stored too, because packets name an interface by its position
// in the list and leaving one out would shift those after it.
bool PcapngReader::addInterface(const std::vector<std::uint8_t> &body) {
  if (body.size() < INTERFACE_FIXED) {
    return fail("damaged capture: a short interface description");
  }
  Interface interface;
  interface.linkType = u16(body.data());
  for (std::size_t at = INTERFACE_FIXED; at + 4 <= body.size();) {
    const std::uint16_t code = u16(body.data() + at);
    const std::uint16_t length = u16(body.data() + at + 2);
    const std::uint8_t *value = body.data() + at + 4;
    // An option that runs past the body ends the list without an error; the options before it
    // still count.
    if (code == pcapng::OPT_END || at + 4 + length > body.size()) {
      break;
    }
    if (code == pcapng::OPT_IF_NAME) {
      interface.name.assign(reinterpret_cast<const char *>(value), length);
      interface.name = interface.name.c_str(); // some writers count a terminating zero
    } else if (code == pcapng::OPT_IF_TSRESOL && length >= 1) {
      interface.tsresol = value[0];
    } else if (code == pcapng::OPT_IF_TSOFFSET && length >= 8) {
      std::uint64_t offset = 0;
      std::memcpy(&offset, value, sizeof offset);
      interface.offsetSeconds =
          static_cast<std::int64_t>(swapped_ ? __builtin_bswap64(offset) : offset);
    }
    // Values are padded to four bytes, though length leaves the padding out: a name of 5 bytes
    // moves on by 4 + 8 = 12.
    at += 4 + ((length + 3u) & ~3u);
  }
  if (interface.name.empty()) {
    interface.name = "if" + std::to_string(interfaces_.size());
  }
  interfaces_.push_back(interface);
  return true;
}

// The body holds the interface index at 0, the time's high and low halves at 4 and 8, the captured
// length at 12, the original length at 16 and the packet data from 20.
bool PcapngReader::readPacket(const std::vector<std::uint8_t> &body, RecordedFrame &frame,
                              bool &taken) {
  taken = false;
  if (body.size() < PACKET_FIXED) {
    return fail("damaged capture: a short packet block");
  }
  const std::uint32_t index = u32(body.data());
  if (index >= interfaces_.size()) {
    return fail("damaged capture: a packet of interface " + std::to_string(index) +
                ", which is not described");
  }
  const Interface &interface = interfaces_[index];
  const std::uint32_t captured = u32(body.data() + 12);
  // The size check above keeps this subtraction from wrapping; adding to captured instead could
  // overflow where size_t has 32 bits.
  if (captured > body.size() - PACKET_FIXED) {
    return fail("damaged capture: a packet longer than its block");
  }
  // The link type is tested first, so data of another kind never reaches the CAN decoder. A
  // skipped packet is no error: true with taken false lets next go on.
  if (interface.linkType != pcapng::LINKTYPE_CAN_SOCKETCAN ||
      decodeCapturedFrame(body.data() + PACKET_FIXED, captured, frame.message) !=
          CapturedFrameDecoding::Frame) {
    ++skipped_;
    return true;
  }
  // The time is two 32-bit words, high one first in either byte order, so each half is swapped by
  // itself and not the eight bytes as a whole.
  const std::uint64_t units = (std::uint64_t{u32(body.data() + 4)} << 32) | u32(body.data() + 8);
  frame.interfaceName = interface.name;
  frame.hostMicros = withOffset(toMicros(units, interface.tsresol), interface.offsetSeconds);
  taken = true;
  return true;
}

// Loops until a packet yields a frame, so one call may consume many blocks. Testing error_ first
// keeps a reader that has failed from reading on in the middle of damaged data.
bool PcapngReader::next(RecordedFrame &frame) {
  std::uint32_t type = 0;
  std::vector<std::uint8_t> body;
  while (error_.empty() && readBlock(type, body)) {
    bool taken = false;
    const bool ok = type == pcapng::SECTION_HEADER_BLOCK          ? startSection(body)
                    : type == pcapng::INTERFACE_DESCRIPTION_BLOCK ? addInterface(body)
                    : type == pcapng::ENHANCED_PACKET_BLOCK       ? readPacket(body, frame, taken)
                                                                  : true; // not ours to read
    if (!ok) {
      return false;
    }
    if (taken) {
      return true;
    }
  }
  return false;
}

// Empty when there is nothing to tell. The path is named once, by whichever note comes first.
std::string PcapngReader::notes(const std::string &path) const {
  std::string text;
  if (cutShort_) {
    text = path + " ends inside a block (cut short?): replayed up to its last whole frame";
  }
  if (skipped_ > 0) {
    text += (text.empty() ? path + ": " : "; ") + std::to_string(skipped_) +
            " packets skipped (not classic CAN data or remote frames)";
  }
  return text;
}

// Writing.

namespace {

// Blocks are written in the host's byte order, which the section header's magic declares.
template <typename T> void append(std::vector<std::uint8_t> &body, T value) {
  // The width written is that of T, so callers must pass the exact type: a plain 0 would write
  // four bytes where a 16-bit field needs two.
  std::uint8_t bytes[sizeof value];
  std::memcpy(bytes, &value, sizeof value);
  body.insert(body.end(), bytes, bytes + sizeof value);
}

// Counting from the start of the body is enough, as the eight bytes emit puts before it keep the
// alignment.
void padToWord(std::vector<std::uint8_t> &body) {
  while (body.size() % 4 != 0) {
    body.push_back(0);
  }
}

// The length field gives the size without padding. A one-byte value takes 4 + 1 + 3 = 8 bytes,
// with a length of 1.
void appendOption(std::vector<std::uint8_t> &body, std::uint16_t code, const void *value,
                  std::size_t size) {
  append(body, code);
  append(body, static_cast<std::uint16_t>(size));
  const auto *bytes = static_cast<const std::uint8_t *>(value);
  body.insert(body.end(), bytes, bytes + size);
  padToWord(body);
}

void appendEndOfOptions(std::vector<std::uint8_t> &body) {
  append(body, pcapng::OPT_END);
  append(body, std::uint16_t{0});
}

// Option values are at most 65535 bytes long.
constexpr std::size_t MAX_OPTION_TEXT = 0xFFFF;

// Longer text is cut, since the 16-bit length would wrap: 65536 bytes would be written as 0.
void appendTextOption(std::vector<std::uint8_t> &body, std::uint16_t code,
                      const std::string &text) {
  appendOption(body, code, text.data(), std::min(text.size(), MAX_OPTION_TEXT));
}

} // namespace

// The body must already be a multiple of four bytes long, as nothing is padded here and readBlock
// refuses other totals. A true result may only mean that stdio has buffered the block.
bool PcapngWriter::emit(std::uint32_t type, const std::vector<std::uint8_t> &body) {
  const auto total = static_cast<std::uint32_t>(body.size() + pcapng::BLOCK_FRAME_SIZE);
  std::vector<std::uint8_t> block;
  block.reserve(total);
  append(block, type);
  append(block, total);
  block.insert(block.end(), body.begin(), body.end());
  append(block, total);
  return std::fwrite(block.data(), 1, block.size(), out_) == block.size();
}

bool PcapngWriter::start(const std::string &application) {
  std::vector<std::uint8_t> body;
  append(body, pcapng::BYTE_ORDER_MAGIC);
  append(body, std::uint16_t{1}); // version 1.0
  append(body, std::uint16_t{0});
  append(body, std::int64_t{-1}); // section length not known while streaming
  appendTextOption(body, pcapng::OPT_SHB_USERAPPL, application);
  appendEndOfOptions(body);
  return emit(pcapng::SECTION_HEADER_BLOCK, body);
}

// The index is the interface's position in the section, the same number the reader finds it by. It
// advances only after a successful emit, so a failed call uses up no number.
bool PcapngWriter::addInterface(const std::string &name, std::uint32_t &index) {
  std::vector<std::uint8_t> body;
  append(body, pcapng::LINKTYPE_CAN_SOCKETCAN);
  append(body, std::uint16_t{0});
  append(body, static_cast<std::uint32_t>(CAPTURED_FRAME_SIZE)); // snap length
  appendTextOption(body, pcapng::OPT_IF_NAME, name);
  appendOption(body, pcapng::OPT_IF_TSRESOL, &pcapng::TSRESOL_MICROSECONDS, 1);
  appendEndOfOptions(body);
  if (!emit(pcapng::INTERFACE_DESCRIPTION_BLOCK, body)) {
    return false;
  }
  index = interfaces_++;
  return true;
}

// interfaceIndex is written unchecked and must come from addInterface; the reader refuses a packet
// whose interface is not described.
bool PcapngWriter::write(std::uint32_t interfaceIndex, std::int64_t hostMicros,
                         const canalMsg &message) {
  const auto stamp = static_cast<std::uint64_t>(hostMicros);
  const auto frame = encodeCapturedFrame(message);
  std::vector<std::uint8_t> body;
  body.reserve(20 + frame.size());
  append(body, interfaceIndex);
  append(body, static_cast<std::uint32_t>(stamp >> 32));
  append(body, static_cast<std::uint32_t>(stamp));
  append(body, static_cast<std::uint32_t>(frame.size())); // captured
  append(body, static_cast<std::uint32_t>(frame.size())); // on the wire
  body.insert(body.end(), frame.begin(), frame.end());
  return emit(pcapng::ENHANCED_PACKET_BLOCK, body);
}

// Empties the stdio buffer but does not force the data onto the disk.
bool PcapngWriter::flush() {
  return std::fflush(out_) == 0;
}

// Recording: a capture file of one interface per channel.

namespace {

// writer_ is null until open has opened the file, so the other methods need a successful open
// first.
class PcapngCapture : public CaptureWriter {
public:
  bool open(const std::string &path, std::string &error) {
    if (!file_.open(path, true, error)) {
      return false;
    }
    writer_ = std::make_unique<PcapngWriter>(file_.get());
    // Flushing at once makes a failed write show up here, with errno still telling why, and not at
    // the first frame.
    if (!writer_->start("canaltool") || !writer_->flush()) {
      error = "cannot write " + path + ": " + std::strerror(errno);
      return false;
    }
    return true;
  }
  bool addChannel(const std::string &name, std::uint32_t &index) override {
    return writer_->addInterface(name, index) && writer_->flush();
  }
  // Not flushed per frame: frames may wait in the stdio buffer until flush or addChannel is
  // called.
  bool write(std::uint32_t channel, std::int64_t hostMicros, const canalMsg &message) override {
    return writer_->write(channel, hostMicros, message);
  }
  bool flush() override { return writer_->flush(); }

private:
  OutputFile file_; // declared first: the writer goes before its file
  std::unique_ptr<PcapngWriter> writer_;
};

} // namespace

bool isPcapng(const std::uint8_t *head, std::size_t size) {
  std::uint32_t magic = 0;
  if (size < sizeof magic) {
    return false;
  }
  // No swap is needed, as the type's bytes read the same in both orders. The byte-order magic is
  // left for readBlock to check.
  std::memcpy(&magic, head, sizeof magic);
  return magic == pcapng::SECTION_HEADER_BLOCK;
}

std::unique_ptr<CaptureReader> openPcapngReader(FILE *in) {
  return std::make_unique<PcapngReader>(in);
}

std::unique_ptr<CaptureWriter> openPcapngCapture(const std::string &path, std::string &error) {
  return openWriter<PcapngCapture>(path, error);
}

} // namespace canaltool
