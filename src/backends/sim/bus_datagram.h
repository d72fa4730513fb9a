// The datagram that carries frames between processes on a shared simulated bus: one bulk
// OUT packet's frames with the bit rate they were sent at.
//
//   bytes 0-3   magic "CSB" and format version 1
//   bytes 4-7   bit key of the sender, big-endian (prescaler x (1 + tseg1 + tseg2))
//   byte  8     number of frames, 1 to 3
//   bytes 9-11  zero
//   then        the frames, 18 bytes each, as the sender's adapter took them
#pragma once

#include <cstdint>

#include "backends/sim/adapter_model.h"

namespace canalusb::sim {

inline constexpr uint32_t BUS_DATAGRAM_HEADER_BYTES = 12;
inline constexpr uint32_t MAX_BUS_DATAGRAM_BYTES =
    BUS_DATAGRAM_HEADER_BYTES + MAX_FRAMES_PER_PACKET * FRAME_BYTES;

// Writes the datagram into out (room for MAX_BUS_DATAGRAM_BYTES) and returns its length;
// count must be 1 to 3.
uint32_t encodeBusDatagram(uint32_t bitKey, const BusFrame *frames, uint32_t count, uint8_t *out);

// Reads a datagram; false for anything that is not a well-formed one (wrong magic or
// version, bit key 0, a count outside 1 to 3, or a length that does not match the count).
bool decodeBusDatagram(const uint8_t *bytes, uint32_t length, uint32_t *bitKey, BusFrame *frames,
                       uint32_t *count);

} // namespace canalusb::sim
