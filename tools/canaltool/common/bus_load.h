// Bus load: the bits each frame occupies on the bus, and the share of the bit rate they take.
//
// A frame's length is counted as canbusload counts it by default, with the worst case of bit
// stuffing: a classic data frame of n data bytes takes 55 + 10n bits with an 11-bit id and
// 80 + 10n bits with a 29-bit id (the unstuffed 47 + 8n and 67 + 8n, plus one stuff bit for
// every four bits of the stuffed part, interframe space included). A remote frame carries no
// data field whatever its length code. The load may therefore exceed 100 %.
#pragma once

#include <cstdint>
#include <string>

#include "canalusb/canal.h"

namespace canaltool {

// Bits on the bus of one frame with these flags and data length (clamped to 8).
std::uint32_t frameBits(bool extended, bool remote, unsigned dataLength);
std::uint32_t frameBits(const canalMsg &message);

// Bits of frames known only by their count and total data bytes (the adapter's transmit
// counters): taken as data frames with 11-bit ids, the commoner kind.
std::uint64_t counterBits(std::uint64_t frames, std::uint64_t dataBytes);

// The bit rate an open string configures, in bits per second: its kbit/s field, or the
// explicit timing over the adapter's 50 MHz clock. 0 when the string names none that is
// usable (malformed, or a prescaler of 0).
std::uint32_t openStringBitRate(const std::string &params);

// Bits over seconds as a percentage of the bit rate; 0 without a rate or a time.
double busLoadPercent(std::uint64_t bits, double seconds, std::uint32_t bitRate);

// Bus load of a channel from its statistics, sampled now and then: each sample gives the load
// since the previous one, counting the received and the transmitted frames by counterBits.
class CounterLoadMeter {
public:
  explicit CounterLoadMeter(std::uint32_t bitRate) : bitRate_(bitRate) {}
  // The load since the previous sample (0 on the first), at secondsNow on any steady clock.
  double sample(const canalStatistics &stats, double secondsNow);

private:
  std::uint32_t bitRate_;
  bool sampled_ = false;
  canalStatistics last_{};
  double lastSeconds_ = 0;
};

} // namespace canaltool
