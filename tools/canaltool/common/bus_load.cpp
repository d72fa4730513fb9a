/*
 * Turns frames, or counters of frames, into bits on the bus and relates them to the bit rate read
 * from an open string. openStringBitRate supplies the rate and frameBits or counterBits the bits;
 * busLoadPercent combines them. CounterLoadMeter does this for the change between two readings of
 * the statistics and keeps the last reading for the next call. An unusable rate is 0 throughout
 * and gives a load of 0.
 */
#include "common/bus_load.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <vector>

namespace canaltool {
namespace {

constexpr unsigned MAX_DATA_BYTES = 8;
constexpr std::uint32_t STANDARD_FRAME_BITS = 55;
constexpr std::uint32_t EXTENDED_FRAME_BITS = 80;
constexpr std::uint32_t BITS_PER_DATA_BYTE = 10;
constexpr std::uint32_t ADAPTER_CLOCK_HZ = 50'000'000;
constexpr unsigned KBITS_FIELD = 2;
constexpr unsigned PRESCALER_FIELD = 6;
constexpr std::uint32_t RATES_KBPS[] = {10, 20, 50, 100, 125, 250, 500, 1000};

// The fields of an open string as the driver reads them: white space removed, empty fields
// skipped.
std::vector<std::string> fields(const std::string &params) {
  std::vector<std::string> out;
  std::string field;
  for (const char c : params + ";") {
    if (c == ';') {
      if (!field.empty()) {
        out.push_back(field);
      }
      field.clear();
    } else if (std::isspace(static_cast<unsigned char>(c)) == 0) {
      field += c;
    }
  }
  return out;
}

bool decimal(const std::string &text, unsigned long &value) {
  // Nine digits fit an unsigned long of 32 bits, as on Windows, so strtoul can't overflow. On
  // failure value is left as it was.
  if (text.empty() || text.size() > 9 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  value = std::strtoul(text.c_str(), nullptr, 10);
  return true;
}

} // namespace

std::uint32_t frameBits(bool extended, bool remote, unsigned dataLength) {
  // A remote frame's length code asks for data but carries none: an extended one counts 80 bits,
  // an extended data frame of 8 bytes 160.
  const unsigned bytes = remote ? 0 : std::min(dataLength, MAX_DATA_BYTES);
  return (extended ? EXTENDED_FRAME_BITS : STANDARD_FRAME_BITS) + BITS_PER_DATA_BYTE * bytes;
}

std::uint32_t frameBits(const canalMsg &message) {
  return frameBits((message.flags & CANAL_IDFLAG_EXTENDED) != 0,
                   (message.flags & CANAL_IDFLAG_RTR) != 0, message.sizeData);
}

std::uint64_t counterBits(std::uint64_t frames, std::uint64_t dataBytes) {
  return frames * STANDARD_FRAME_BITS + dataBytes * BITS_PER_DATA_BYTE;
}

std::uint32_t openStringBitRate(const std::string &params) {
  const std::vector<std::string> parts = fields(params);
  unsigned long kbps = 0;
  if (parts.size() <= KBITS_FIELD || !decimal(parts[KBITS_FIELD], kbps)) {
    return 0;
  }
  if (kbps != 0) {
    const bool listed =
        std::find(std::begin(RATES_KBPS), std::end(RATES_KBPS), kbps) != std::end(RATES_KBPS);
    return listed ? static_cast<std::uint32_t>(kbps * 1000) : 0;
  }
  unsigned long timing[4] = {};
  if (parts.size() <= PRESCALER_FIELD) {
    return 0;
  }
  for (unsigned i = 0; i < 4; ++i) {
    // The third value, SJW, has to be a number but does not enter the rate.
    if (!decimal(parts[KBITS_FIELD + 1 + i], timing[i])) {
      return 0;
    }
  }
  // The driver keeps the low 8 bits of tseg1 and tseg2 and the low 16 of the prescaler.
  const unsigned long quanta = 1 + (timing[0] & 0xFF) + (timing[1] & 0xFF);
  const unsigned long prescaler = timing[3] & 0xFFFF;
  // Timing 15;4;1;5 has 1 + 15 + 4 = 20 quanta, so 50000000 / (5 * 20) = 500000 bit/s. A prescaler
  // of 65536 is masked to 0 and must not reach the division.
  return prescaler == 0 ? 0 : static_cast<std::uint32_t>(ADAPTER_CLOCK_HZ / (prescaler * quanta));
}

double busLoadPercent(std::uint64_t bits, double seconds, std::uint32_t bitRate) {
  if (bitRate == 0 || seconds <= 0) {
    return 0;
  }
  return 100.0 * static_cast<double>(bits) / (seconds * bitRate);
}

double CounterLoadMeter::sample(const canalStatistics &stats, double secondsNow) {
  double load = 0;
  // The first call has nothing to compare with and just stores its reading. Across a wrap,
  // 4294967290 followed by 4 counts as 10.
  if (sampled_) {
    // The counters are 32 bits wide and wrap; unsigned differences stay right across a wrap.
    const std::uint32_t frames = (stats.cntReceiveFrames - last_.cntReceiveFrames) +
                                 (stats.cntTransmitFrames - last_.cntTransmitFrames);
    const std::uint32_t bytes = (stats.cntReceiveData - last_.cntReceiveData) +
                                (stats.cntTransmitData - last_.cntTransmitData);
    load = busLoadPercent(counterBits(frames, bytes), secondsNow - lastSeconds_, bitRate_);
  }
  sampled_ = true;
  last_ = stats;
  lastSeconds_ = secondsNow;
  return load;
}

} // namespace canaltool
