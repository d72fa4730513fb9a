#include "backends/sim/frame_bits.h"

#include <algorithm>

namespace canalusb::sim {
namespace {

constexpr uint32_t CRC15_POLYNOMIAL = 0x4599;
// CRC delimiter, acknowledgement slot.
constexpr uint32_t BITS_THROUGH_ACK_AFTER_CRC = 2;
// Acknowledgement delimiter, end of frame, intermission.
constexpr uint32_t BITS_AFTER_ACK = 1 + 7 + 3;

// The bits from start of frame to the end of the CRC, counting the stuff bits as they go.
class StuffedField {
public:
  void put(uint32_t value, uint32_t width) {
    for (uint32_t k = width; k-- > 0;) {
      putBit((value >> k) & 1u);
    }
  }
  void putCrc() {
    const uint32_t crc = crc_;
    for (uint32_t k = 15; k-- > 0;) {
      countBit((crc >> k) & 1u);
    }
  }
  uint32_t bits() const { return bits_; }

private:
  void putBit(uint32_t bit) {
    const uint32_t feedback = bit ^ ((crc_ >> 14) & 1u);
    crc_ = (crc_ << 1) & 0x7FFFu;
    if (feedback != 0) {
      crc_ ^= CRC15_POLYNOMIAL;
    }
    countBit(bit);
  }
  void countBit(uint32_t bit) {
    ++bits_;
    if (run_ != 0 && bit == last_) {
      ++run_;
    } else {
      last_ = bit;
      run_ = 1;
    }
    if (run_ == 5) { // the stuff bit, of the other value, starts a run of its own
      ++bits_;
      last_ = bit ^ 1u;
      run_ = 1;
    }
  }

  uint32_t crc_ = 0;
  uint32_t bits_ = 0;
  uint32_t last_ = 0;
  uint32_t run_ = 0;
};

uint32_t identifierOf(const BusFrame &frame) {
  return (uint32_t{frame.bytes[1]} << 24) | (uint32_t{frame.bytes[2]} << 16) |
         (uint32_t{frame.bytes[3]} << 8) | frame.bytes[4];
}

} // namespace

WireLength wireLength(const BusFrame &frame) {
  const bool extended = (frame.bytes[0] & FRAME_FLAG_EXTENDED) != 0;
  const bool remote = (frame.bytes[0] & FRAME_FLAG_REMOTE) != 0;
  const uint32_t id = identifierOf(frame);
  const uint32_t lengthCode = std::min<uint32_t>(frame.bytes[5], 15);
  const uint32_t dataBytes = remote ? 0 : std::min<uint32_t>(frame.bytes[5], 8);
  StuffedField field;
  field.put(0, 1); // start of frame
  if (extended) {
    field.put((id >> 18) & 0x7FFu, 11);
    field.put(1, 1); // substitute remote request
    field.put(1, 1); // identifier extension
    field.put(id & 0x3FFFFu, 18);
    field.put(remote ? 1 : 0, 1);
    field.put(0, 2); // reserved bits r1, r0
  } else {
    field.put(id & 0x7FFu, 11);
    field.put(remote ? 1 : 0, 1);
    field.put(0, 1); // identifier extension
    field.put(0, 1); // reserved bit r0
  }
  field.put(lengthCode, 4);
  for (uint32_t k = 0; k < dataBytes; ++k) {
    field.put(frame.bytes[6 + k], 8);
  }
  field.putCrc();
  const uint32_t throughAck = field.bits() + BITS_THROUGH_ACK_AFTER_CRC;
  return {throughAck + BITS_AFTER_ACK, throughAck};
}

uint32_t arbitrationRank(const BusFrame &frame) {
  const bool extended = (frame.bytes[0] & FRAME_FLAG_EXTENDED) != 0;
  const uint32_t remote = (frame.bytes[0] & FRAME_FLAG_REMOTE) != 0 ? 1u : 0u;
  const uint32_t id = identifierOf(frame);
  // 11 base bits, then the bit after them (remote request or substitute), the identifier
  // extension, 18 extension bits and the extended frame's remote request: recessive is 1,
  // so the dominant, smaller number wins.
  if (extended) {
    return (((id >> 18) & 0x7FFu) << 21) | (1u << 20) | (1u << 19) | ((id & 0x3FFFFu) << 1) |
           remote;
  }
  return ((id & 0x7FFu) << 21) | (remote << 20);
}

} // namespace canalusb::sim
