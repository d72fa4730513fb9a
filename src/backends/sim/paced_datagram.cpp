/*
 * Turns bus frames, listener keys and withdrawals into byte datagrams and back. Each encoder
 * writes the common 8-byte header, then its own fields through put32 and put64, and returns the
 * number of bytes to send. The decoder picks the kind by byte 4, demands the length that kind must
 * have, and reads the same offsets through get32 and get64. The offsets are written out on both
 * sides, so a layout change must touch an encoder and the decoder together.
 */
#include "backends/sim/paced_datagram.h"

#include <algorithm>
#include <cstring>

namespace canalusb::sim {
namespace {

constexpr uint8_t MAGIC[4] = {'C', 'S', 'B', 2};
constexpr uint8_t KIND_FRAME = 1;
constexpr uint8_t KIND_LISTENERS = 2;
constexpr uint8_t KIND_WITHDRAWAL = 3;
constexpr uint32_t WITHDRAWAL_BYTES = 20;
constexpr uint32_t LISTENERS_HEADER_BYTES = 16;

// Fills from the last byte backwards, so 0x01020304 is stored as 01 02 03 04 whatever the host's
// byte order.
void put32(uint32_t value, uint8_t *p) {
  for (int k = 3; k >= 0; --k) {
    p[k] = static_cast<uint8_t>(value);
    value >>= 8;
  }
}

void put64(uint64_t value, uint8_t *p) {
  put32(static_cast<uint32_t>(value >> 32), p);
  put32(static_cast<uint32_t>(value), p + 4);
}

uint32_t get32(const uint8_t *p) {
  // Each shifted byte is widened first: a plain uint8_t would promote to int, and 0x80 or more
  // shifted by 24 would run into its sign bit.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

uint64_t get64(const uint8_t *p) {
  return (uint64_t{get32(p)} << 32) | get32(p + 4);
}

void putHeader(uint8_t kind, uint8_t *out) {
  std::memcpy(out, MAGIC, sizeof MAGIC);
  out[4] = kind;
  out[5] = out[6] = out[7] = 0;
}

} // namespace

uint32_t encodePacedFrame(uint32_t memberId, uint32_t bitKey, const BusFrame &frame,
                          uint64_t startNs, uint64_t endNs, uint8_t *out) {
  putHeader(KIND_FRAME, out);
  put32(bitKey, out + 8);
  put32(memberId, out + 12);
  put64(startNs, out + 16);
  put64(endNs, out + 24);
  std::memcpy(out + 32, frame.bytes, FRAME_BYTES);
  return PACED_FRAME_DATAGRAM_BYTES;
}

uint32_t encodePacedListeners(uint32_t memberId, const uint32_t *keys, uint32_t count,
                              uint8_t *out) {
  // With the cut, the longest result is 16 + 4 x 16 = 80 bytes, exactly MAX_PACED_DATAGRAM_BYTES.
  count = std::min(count, PACED_LISTENER_KEYS);
  putHeader(KIND_LISTENERS, out);
  put32(memberId, out + 8);
  out[12] = static_cast<uint8_t>(count);
  out[13] = out[14] = out[15] = 0;
  for (uint32_t k = 0; k < count; ++k) {
    put32(keys[k], out + LISTENERS_HEADER_BYTES + 4 * k);
  }
  return LISTENERS_HEADER_BYTES + 4 * count;
}

uint32_t encodePacedWithdrawal(uint32_t memberId, uint64_t startNs, uint8_t *out) {
  putHeader(KIND_WITHDRAWAL, out);
  put32(memberId, out + 8);
  put64(startNs, out + 12);
  return WITHDRAWAL_BYTES;
}

bool decodePacedDatagram(const uint8_t *bytes, uint32_t length, PacedDatagram *out) {
  // Eight bytes cover the header, so byte 4 can be read below; later fields are read only once
  // their branch has checked the length.
  if (length < 8 || std::memcmp(bytes, MAGIC, sizeof MAGIC) != 0) {
    return false;
  }
  // Filled locally and copied at the end, so a refused datagram leaves *out untouched.
  PacedDatagram datagram;
  if (bytes[4] == KIND_FRAME && length == PACED_FRAME_DATAGRAM_BYTES) {
    datagram.kind = PacedDatagram::Kind::Frame;
    datagram.bitKey = get32(bytes + 8);
    datagram.memberId = get32(bytes + 12);
    datagram.startNs = get64(bytes + 16);
    datagram.endNs = get64(bytes + 24);
    std::memcpy(datagram.frame.bytes, bytes + 32, FRAME_BYTES);
    if (datagram.bitKey == 0 || datagram.endNs < datagram.startNs) {
      return false;
    }
  } else if (bytes[4] == KIND_LISTENERS && length >= LISTENERS_HEADER_BYTES) {
    datagram.kind = PacedDatagram::Kind::Listeners;
    datagram.memberId = get32(bytes + 8);
    datagram.keyCount = bytes[12];
    // The count comes from the sender and bounds the writes to keys, so it is checked before the
    // loop. A count of 3 needs exactly 28 bytes.
    if (datagram.keyCount > PACED_LISTENER_KEYS ||
        length != LISTENERS_HEADER_BYTES + 4 * datagram.keyCount) {
      return false;
    }
    for (uint32_t k = 0; k < datagram.keyCount; ++k) {
      datagram.keys[k] = get32(bytes + LISTENERS_HEADER_BYTES + 4 * k);
    }
  } else if (bytes[4] == KIND_WITHDRAWAL && length == WITHDRAWAL_BYTES) {
    datagram.kind = PacedDatagram::Kind::Withdrawal;
    datagram.memberId = get32(bytes + 8);
    datagram.startNs = get64(bytes + 12);
  } else {
    return false;
  }
  *out = datagram;
  return true;
}

} // namespace canalusb::sim
