/*
 * Packs up to three bus frames and their sender's bit key into one datagram and unpacks it again.
 * Decoding writes its outputs only after every check has passed, so a refused datagram leaves them
 * untouched.
 */
#include "backends/sim/bus_datagram.h"

#include <cstring>

namespace canalusb::sim {
namespace {

constexpr uint8_t MAGIC[4] = {'C', 'S', 'B', 1};

} // namespace

uint32_t encodeBusDatagram(uint32_t bitKey, const BusFrame *frames, uint32_t count, uint8_t *out) {
  std::memcpy(out, MAGIC, sizeof MAGIC);
  out[4] = static_cast<uint8_t>(bitKey >> 24);
  out[5] = static_cast<uint8_t>(bitKey >> 16);
  out[6] = static_cast<uint8_t>(bitKey >> 8);
  out[7] = static_cast<uint8_t>(bitKey);
  out[8] = static_cast<uint8_t>(count);
  out[9] = out[10] = out[11] = 0;
  // count is not checked here, and a larger one would run past out. Two frames give 12 + 36 = 48
  // bytes.
  std::memcpy(out + BUS_DATAGRAM_HEADER_BYTES, frames, count * FRAME_BYTES);
  return BUS_DATAGRAM_HEADER_BYTES + count * FRAME_BYTES;
}

bool decodeBusDatagram(const uint8_t *bytes, uint32_t length, uint32_t *bitKey, BusFrame *frames,
                       uint32_t *count) {
  // The length test comes first so that the magic and header reads stay inside the datagram.
  if (length < BUS_DATAGRAM_HEADER_BYTES || std::memcmp(bytes, MAGIC, sizeof MAGIC) != 0) {
    return false;
  }
  const uint32_t key = (uint32_t{bytes[4]} << 24) | (uint32_t{bytes[5]} << 16) |
                       (uint32_t{bytes[6]} << 8) | uint32_t{bytes[7]};
  const uint32_t frameCount = bytes[8];
  // Bounding the count protects frames, which the copy below fills.
  if (key == 0 || frameCount < 1 || frameCount > MAX_FRAMES_PER_PACKET ||
      length != BUS_DATAGRAM_HEADER_BYTES + frameCount * FRAME_BYTES) {
    return false;
  }
  std::memcpy(frames, bytes + BUS_DATAGRAM_HEADER_BYTES, frameCount * FRAME_BYTES);
  *bitKey = key;
  *count = frameCount;
  return true;
}

} // namespace canalusb::sim
