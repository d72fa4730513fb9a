// A frame's life on the wire: how many bits it occupies at the bus's bit rate, and its place
// in arbitration. Both follow the classic CAN frame: start of frame, arbitration field,
// control field, data, CRC, then CRC delimiter, acknowledgement slot and delimiter, end of
// frame and intermission. Stuff bits are counted on the frame's actual bits (a bit of the
// opposite value after every five equal ones, from start of frame to the end of the CRC).
#pragma once

#include <cstdint>

#include "backends/sim/adapter_model.h"

namespace canalusb::sim {

// The simulated controller's clock: a bit lasts bitKey (prescaler x (1 + tseg1 + tseg2))
// periods of it.
inline constexpr uint64_t CONTROLLER_CLOCK_HZ = 50'000'000;

// Frame flags as the bulk frame carries them.
inline constexpr uint8_t FRAME_FLAG_EXTENDED = 0x01;
inline constexpr uint8_t FRAME_FLAG_REMOTE = 0x02;

struct WireLength {
  uint32_t total;      // every bit up to and including the intermission
  uint32_t throughAck; // up to and including the acknowledgement slot
};

// An acknowledgement error: the error flag, its delimiter and the intermission after the
// slot, and the suspend-transmission time an error-passive transmitter adds.
inline constexpr uint32_t ERROR_FRAME_BITS = 6 + 8 + 3;
inline constexpr uint32_t SUSPEND_TRANSMISSION_BITS = 8;

WireLength wireLength(const BusFrame &frame);

// The frame's arbitration field as one number: of two frames released together the one
// with the smaller number wins the bus (lower identifier; for the same base identifier a
// standard frame before an extended one, a data frame before a remote one).
uint32_t arbitrationRank(const BusFrame &frame);

// Nanoseconds that this many bits last at bitKey.
constexpr uint64_t bitsToNanoseconds(uint64_t bits, uint32_t bitKey) {
  return bits * bitKey * 1'000'000'000ull / CONTROLLER_CLOCK_HZ;
}

} // namespace canalusb::sim
