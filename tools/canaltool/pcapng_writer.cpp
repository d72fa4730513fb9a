/*
 * Builds pcapng blocks in memory and hands each over whole, to a sink callback or to a FILE.
 * start, addInterface and write fill a body with append and the option helpers, and emit puts the
 * framing around it. A readable capture needs start first, then addInterface before the frames
 * that use its index; this order is not checked here.
 */
#include "pcapng_writer.h"

#include <cstring>

#include "captured_can_frame.h"
#include "pcapng_format.h"

namespace canaltool {
namespace {

// Blocks are written in the host's byte order, which the section header's magic declares.
template <typename T> void append(std::vector<std::uint8_t> &body, T value) {
  std::uint8_t bytes[sizeof value];
  std::memcpy(bytes, &value, sizeof value);
  body.insert(body.end(), bytes, bytes + sizeof value);
}

void padToWord(std::vector<std::uint8_t> &body) {
  while (body.size() % 4 != 0) {
    body.push_back(0);
  }
}

// The length field leaves out the padding: a 5-byte value gives the code, the length 5, the 5
// bytes and 3 zeros, 12 bytes in all. Padding by the size of the whole body works because the
// fixed fields ahead of the options fill whole words.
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

void appendTextOption(std::vector<std::uint8_t> &body, std::uint16_t code,
                      const std::string &text) {
  // Without the cut, the cast to 16 bits in appendOption would wrap: a text of 65536 bytes would
  // be announced as 0 bytes long.
  appendOption(body, code, text.data(), std::min(text.size(), MAX_OPTION_TEXT));
}

} // namespace

bool PcapngWriter::emit(std::uint32_t type, const std::vector<std::uint8_t> &body) {
  // The total counts the type and both copies of itself, so BLOCK_FRAME_SIZE has to match these
  // three 4-byte fields. Nothing is padded here: the body must already be a multiple of 4 bytes
  // long.
  const auto total = static_cast<std::uint32_t>(body.size() + pcapng::BLOCK_FRAME_SIZE);
  std::vector<std::uint8_t> block;
  block.reserve(total);
  append(block, type);
  append(block, total);
  block.insert(block.end(), body.begin(), body.end());
  append(block, total);
  if (sink_) {
    return sink_(block.data(), block.size());
  }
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
  // Readers number interfaces by the order of their description blocks, so a number is used up
  // after a successful emit and the first one is 0. On failure index is left as it was.
  index = interfaces_++;
  return true;
}

bool PcapngWriter::write(std::uint32_t interfaceIndex, std::int64_t hostMicros,
                         const canalMsg &message) {
  const auto stamp = static_cast<std::uint64_t>(hostMicros);
  const auto frame = encodeCapturedFrame(message);
  std::vector<std::uint8_t> body;
  body.reserve(20 + frame.size());
  append(body, interfaceIndex);
  // The high half goes first whatever the host's byte order: 5000000000 microseconds are written
  // as 1 and then 705032704.
  append(body, static_cast<std::uint32_t>(stamp >> 32));
  append(body, static_cast<std::uint32_t>(stamp));
  append(body, static_cast<std::uint32_t>(frame.size())); // captured
  append(body, static_cast<std::uint32_t>(frame.size())); // on the wire
  body.insert(body.end(), frame.begin(), frame.end());
  return emit(pcapng::ENHANCED_PACKET_BLOCK, body);
}

bool PcapngWriter::flush() {
  return out_ == nullptr || std::fflush(out_) == 0;
}

} // namespace canaltool
