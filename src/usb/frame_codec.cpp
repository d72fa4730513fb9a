/*
 * Converts between canalMsg and the bulk frame at fixed offsets: flags at 0, identifier at 1,
 * length at 5, data at 6, timestamp at 14.
 */
#include "usb/frame_codec.h"

#include <cstring>

namespace canalusb {
namespace {

uint32_t readBigEndian32(const uint8_t *p) {
  // Each byte is widened before shifting, so a top byte of 0x80 or more cannot overflow a signed
  // int.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void writeBigEndian32(uint32_t value, uint8_t *p) {
  p[0] = static_cast<uint8_t>(value >> 24);
  p[1] = static_cast<uint8_t>(value >> 16);
  p[2] = static_cast<uint8_t>(value >> 8);
  p[3] = static_cast<uint8_t>(value);
}

} // namespace

canalMsg decodeFrame(const uint8_t *bytes) {
  canalMsg message;
  // Clears whatever the frame does not fill, padding included.
  std::memset(&message, 0, sizeof message);
  message.flags = bytes[0];
  message.id = readBigEndian32(bytes + 1) & 0x1FFFFFFFu;
  message.sizeData = bytes[5];
  std::memcpy(message.data, bytes + 6, sizeof message.data);
  message.timestamp = readBigEndian32(bytes + 14);
  return message;
}

void encodeFrame(const canalMsg &message, uint8_t *out) {
  out[0] = static_cast<uint8_t>(message.flags & 3u);
  writeBigEndian32(message.id, out + 1);
  out[5] = message.sizeData;
  std::memcpy(out + 6, message.data, sizeof message.data);
  writeBigEndian32(message.timestamp, out + 14);
}

uint32_t framesInPacket(uint32_t length) {
  // Only whole frames count: 36 gives 2, while 40 gives 0.
  if (length == FRAME_SIZE || length == 2 * FRAME_SIZE || length == 3 * FRAME_SIZE) {
    return length / FRAME_SIZE;
  }
  return 0;
}

} // namespace canalusb
