/*
 * Converts between canalMsg and the 16-byte SocketCAN frame of a capture. Both directions build or
 * read the id word byte by byte, so the host's byte order does not matter. Decoding sorts out what
 * is not a classic frame and reports why, leaving the message cleared.
 */
#include "formats/captured_can_frame.h"

#include <algorithm>

namespace canaltool {
namespace {

constexpr std::uint32_t EXTENDED_ID_MASK = 0x1FFFFFFFu;
constexpr std::uint32_t STANDARD_ID_MASK = 0x7FFu;
constexpr unsigned MAX_CLASSIC_LENGTH = 8;
constexpr std::size_t LENGTH_OFFSET = 4;

} // namespace

std::array<std::uint8_t, CAPTURED_FRAME_SIZE> encodeCapturedFrame(const canalMsg &message) {
  const bool extended = (message.flags & CANAL_IDFLAG_EXTENDED) != 0;
  const bool remote = (message.flags & CANAL_IDFLAG_RTR) != 0;
  // The id is masked before the flags go in, so stray high bits cannot pass for flags. Extended id
  // 0x123 becomes 0x80000123 and is stored as 80 00 01 23.
  std::uint32_t id = message.id & (extended ? EXTENDED_ID_MASK : STANDARD_ID_MASK);
  id |= (extended ? CAPTURED_EFF_FLAG : 0) | (remote ? CAPTURED_RTR_FLAG : 0);
  std::array<std::uint8_t, CAPTURED_FRAME_SIZE> bytes{};
  for (int i = 0; i < 4; ++i) {
    bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(id >> (24 - 8 * i));
  }
  const unsigned length = std::min<unsigned>(message.sizeData, MAX_CLASSIC_LENGTH);
  bytes[LENGTH_OFFSET] = static_cast<std::uint8_t>(length);
  // A remote frame keeps its length but carries no data, so its data bytes stay zero.
  if (!remote) {
    std::copy_n(message.data, length, bytes.begin() + CAPTURED_HEADER_SIZE);
  }
  return bytes;
}

CapturedFrameDecoding decodeCapturedFrame(const std::uint8_t *bytes, std::size_t size,
                                          canalMsg &message) {
  message = canalMsg{};
  if (size < CAPTURED_HEADER_SIZE) {
    return CapturedFrameDecoding::Truncated;
  }
  const std::uint32_t id = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                           (std::uint32_t{bytes[2]} << 8) | bytes[3];
  // This comes before the length check, as an error report's length and data do not describe a bus
  // frame.
  if ((id & CAPTURED_ERR_FLAG) != 0) {
    return CapturedFrameDecoding::ErrorFrame;
  }
  const unsigned length = bytes[LENGTH_OFFSET];
  if (length > MAX_CLASSIC_LENGTH) {
    return CapturedFrameDecoding::CanFd;
  }
  const bool extended = (id & CAPTURED_EFF_FLAG) != 0;
  const bool remote = (id & CAPTURED_RTR_FLAG) != 0;
  // A remote frame is complete with its 8 header bytes, whatever length it states. A data frame of
  // length 3 needs at least 11 bytes; padding after them is ignored.
  if (!remote && size < CAPTURED_HEADER_SIZE + length) {
    return CapturedFrameDecoding::Truncated;
  }
  message.id = id & (extended ? EXTENDED_ID_MASK : STANDARD_ID_MASK);
  message.flags = (extended ? CANAL_IDFLAG_EXTENDED : 0) | (remote ? CANAL_IDFLAG_RTR : 0);
  message.sizeData = static_cast<std::uint8_t>(length);
  if (!remote) {
    std::copy_n(bytes + CAPTURED_HEADER_SIZE, length, message.data);
  }
  return CapturedFrameDecoding::Frame;
}

} // namespace canaltool
