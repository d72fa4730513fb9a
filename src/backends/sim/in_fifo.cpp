/*
 * Queues frames and raw packets in a ring described by head_ and used_. The tag of an entry's
 * first slot tells pop which kind it is and, for a raw packet, how many slots to release. Both
 * pushes check for room before they write, so a refused push changes nothing.
 */
#include "backends/sim/in_fifo.h"

#include <cstring>

namespace canalusb::sim {
namespace {

constexpr uint8_t FRAME_TAG = 0xFF; // raw packet lengths are 0..64, so this never collides

} // namespace

InFifo::InFifo(uint32_t capacityFrames)
    : capacity_(capacityFrames < slotsFor(MAX_PACKET_BYTES) ? slotsFor(MAX_PACKET_BYTES)
                                                            : capacityFrames),
      bytes_(size_t{capacity_} * FRAME_BYTES), tags_(capacity_) {}

// Rounds up: 64 bytes take (64 + 17) / 18 = 4 slots, which is also the smallest capacity. An empty
// packet still takes one slot, to hold its tag.
uint32_t InFifo::slotsFor(uint32_t packetLength) {
  return packetLength == 0 ? 1 : (packetLength + FRAME_BYTES - 1) / FRAME_BYTES;
}

bool InFifo::pushFrame(const uint8_t *frame) {
  if (used_ == capacity_) {
    return false;
  }
  const uint32_t slot = slotAfter(head_, used_);
  std::memcpy(&bytes_[size_t{slot} * FRAME_BYTES], frame, FRAME_BYTES);
  tags_[slot] = FRAME_TAG;
  ++used_;
  return true;
}

bool InFifo::pushPacket(const uint8_t *bytes, uint32_t length) {
  if (length > MAX_PACKET_BYTES) {
    return false;
  }
  const uint32_t slots = slotsFor(length);
  if (capacity_ - used_ < slots) {
    return false;
  }
  const uint32_t slot = slotAfter(head_, used_);
  writeWrapped(slot, bytes, length);
  // Only the first slot is tagged; the others keep old tags, which pop never reads because it
  // skips the whole packet.
  tags_[slot] = static_cast<uint8_t>(length);
  used_ += slots;
  return true;
}

bool InFifo::pop(uint8_t *buffer, uint32_t *length) {
  if (used_ == 0) {
    return false;
  }
  const uint8_t tag = tags_[head_];
  if (tag != FRAME_TAG) {
    readWrapped(head_, buffer, tag);
    *length = tag;
    const uint32_t slots = slotsFor(tag);
    head_ = slotAfter(head_, slots);
    used_ -= slots;
    return true;
  }
  uint32_t frames = 0;
  // A raw packet ends the batch early, so arrival order holds and it leaves alone.
  while (frames < MAX_FRAMES_PER_PACKET && used_ != 0 && tags_[head_] == FRAME_TAG) {
    std::memcpy(buffer + frames * FRAME_BYTES, &bytes_[size_t{head_} * FRAME_BYTES], FRAME_BYTES);
    head_ = slotAfter(head_, 1);
    --used_;
    ++frames;
  }
  *length = frames * FRAME_BYTES;
  return true;
}

void InFifo::clear() {
  head_ = 0;
  used_ = 0;
}

// A raw packet may run past the last slot; it then continues at slot 0.
void InFifo::writeWrapped(uint32_t slot, const uint8_t *bytes, uint32_t length) {
  if (length == 0) {
    return;
  }
  const size_t offset = size_t{slot} * FRAME_BYTES;
  // With 4 slots (72 bytes), 64 bytes from slot 3 split into 18 at offset 54 and 46 at offset 0.
  const size_t first = length < bytes_.size() - offset ? length : bytes_.size() - offset;
  std::memcpy(&bytes_[offset], bytes, first);
  std::memcpy(bytes_.data(), bytes + first, length - first);
}

void InFifo::readWrapped(uint32_t slot, uint8_t *out, uint32_t length) const {
  if (length == 0) {
    return;
  }
  const size_t offset = size_t{slot} * FRAME_BYTES;
  const size_t first = length < bytes_.size() - offset ? length : bytes_.size() - offset;
  std::memcpy(out, &bytes_[offset], first);
  std::memcpy(out + first, bytes_.data(), length - first);
}

} // namespace canalusb::sim
