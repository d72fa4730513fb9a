// The datagrams of a paced bus shared by processes (CANALUSB_SIM_TIMING=bus with
// CANALUSB_SIM_BUS): a frame as it starts on the bus, and the bit rates a process listens at.
// Times are nanoseconds of the steady clock, which the processes of one machine share.
//
//   bytes 0-3   magic "CSB" and format version 2
//   byte  4     kind: 1 frame, 2 listeners, 3 withdrawal
//   bytes 5-7   zero
//   frame       bytes 8-11 bit key, 12-15 member id, 16-23 start, 24-31 end, then the
//               18-byte frame (50 bytes)
//   listeners   bytes 8-11 member id, byte 12 count (0 to 16), 13-15 zero, then count bit
//               keys (16 + 4 x count bytes)
//   withdrawal  bytes 8-11 member id, 12-19 the start of the frame withdrawn (20 bytes)
// Every number is big-endian. Version 1 datagrams (bus_datagram.h) are not read as these, nor
// these as them, so processes of the two timings do not hear each other.
#pragma once

#include <cstdint>

#include "backends/sim/adapter_model.h"

namespace canalusb::sim {

inline constexpr uint32_t PACED_LISTENER_KEYS = 16;
inline constexpr uint32_t PACED_FRAME_DATAGRAM_BYTES = 32 + FRAME_BYTES;
inline constexpr uint32_t MAX_PACED_DATAGRAM_BYTES = 16 + 4 * PACED_LISTENER_KEYS;

struct PacedDatagram {
  enum class Kind { Frame, Listeners, Withdrawal } kind = Kind::Frame;
  uint32_t bitKey = 0;   // frame
  uint64_t startNs = 0;  // frame, withdrawal
  uint64_t endNs = 0;    // frame
  BusFrame frame{};      // frame
  uint32_t memberId = 0; // both: the sending bus
  uint32_t keyCount = 0; // listeners
  uint32_t keys[PACED_LISTENER_KEYS] = {};
};

// Each writes into out (room for MAX_PACED_DATAGRAM_BYTES) and returns the length.
uint32_t encodePacedFrame(uint32_t memberId, uint32_t bitKey, const BusFrame &frame,
                          uint64_t startNs, uint64_t endNs, uint8_t *out);
// count is cut to PACED_LISTENER_KEYS.
uint32_t encodePacedListeners(uint32_t memberId, const uint32_t *keys, uint32_t count,
                              uint8_t *out);

uint32_t encodePacedWithdrawal(uint32_t memberId, uint64_t startNs, uint8_t *out);

// False for anything but a well-formed datagram of this format (a frame's bit key 0 or its
// end before its start, a count over 16, a length that does not match).
bool decodePacedDatagram(const uint8_t *bytes, uint32_t length, PacedDatagram *out);

} // namespace canalusb::sim
