// The 18-byte bulk frame: flags, big-endian identifier, length, eight data bytes, timestamp.
#pragma once

#include <cstdint>

#include "canalusb/canal.h"

namespace canalusb {

inline constexpr uint32_t FRAME_SIZE = 18;
inline constexpr uint32_t MAX_FRAMES_PER_PACKET = 3;
inline constexpr uint8_t BULK_IN_PIPE = 0x81;
inline constexpr uint8_t BULK_OUT_PIPE = 0x01;
inline constexpr uint32_t BULK_READ_LENGTH = 64;

// A canalMsg of 28 zero bytes filled from the frame (identifier masked to 29 bits).
canalMsg decodeFrame(const uint8_t *bytes);
// The frame for a message: flags & 3, the identifier unmasked.
void encodeFrame(const canalMsg &message, uint8_t *out);
// Frames in a bulk packet of this length: 1..3 for 18, 36 or 54 bytes, otherwise 0.
uint32_t framesInPacket(uint32_t length);

} // namespace canalusb
