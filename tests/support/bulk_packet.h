// Bulk packets in the adapter's frame layout, as a test writes them: 18 bytes a frame (flags,
// identifier big-endian, length byte, eight data bytes, timestamp big-endian) and one to
// three frames a packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace canalusb::testing {

using Bytes = std::vector<uint8_t>;

inline constexpr size_t BULK_FRAME_BYTES = 18;

// One frame; the length byte is the number of data bytes given (at most eight are kept).
inline Bytes bulkFrame(uint8_t flags, uint32_t id, std::initializer_list<uint8_t> data,
                       uint32_t timestamp = 0) {
  Bytes frame(BULK_FRAME_BYTES, 0);
  frame[0] = flags;
  for (int i = 0; i < 4; ++i) {
    frame[1 + i] = static_cast<uint8_t>(id >> (24 - 8 * i));
    frame[14 + i] = static_cast<uint8_t>(timestamp >> (24 - 8 * i));
  }
  frame[5] = static_cast<uint8_t>(data.size());
  size_t at = 6;
  for (const uint8_t byte : data) {
    if (at < 14) {
      frame[at++] = byte;
    }
  }
  return frame;
}

// The frames one after the other, as one packet.
inline Bytes bulkPacket(std::initializer_list<Bytes> frames) {
  Bytes packet;
  for (const Bytes &frame : frames) {
    packet.insert(packet.end(), frame.begin(), frame.end());
  }
  return packet;
}

} // namespace canalusb::testing
