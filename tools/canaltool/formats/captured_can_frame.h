// The classic SocketCAN can_frame as LINKTYPE_CAN_SOCKETCAN captures carry it, on any host:
// a 32-bit id word in network byte order with the EFF/RTR/ERR flags in its top bits, the
// length, three reserved bytes and eight data bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "canalusb/canal.h"

namespace canaltool {

constexpr std::uint32_t CAPTURED_EFF_FLAG = 0x80000000u;
constexpr std::uint32_t CAPTURED_RTR_FLAG = 0x40000000u;
constexpr std::uint32_t CAPTURED_ERR_FLAG = 0x20000000u;
constexpr std::size_t CAPTURED_FRAME_SIZE = 16;
constexpr std::size_t CAPTURED_HEADER_SIZE = 8; // the id word, length and reserved bytes

std::array<std::uint8_t, CAPTURED_FRAME_SIZE> encodeCapturedFrame(const canalMsg &message);

enum class CapturedFrameDecoding {
  Frame,      // a classic data or remote frame
  ErrorFrame, // the kernel's error report, not a frame on the bus
  CanFd,      // longer than eight bytes
  Truncated,  // fewer bytes than its length says
};

// Reads a classic frame from size bytes (a CAN FD frame's layout begins the same way).
CapturedFrameDecoding decodeCapturedFrame(const std::uint8_t *bytes, std::size_t size,
                                          canalMsg &message);

} // namespace canaltool
