// The adapter's IN FIFO: frames from the bus and raw injected packets, kept in arrival order
// in one preallocated ring of 18-byte slots, so that moving a frame never allocates.
#pragma once

#include <cstdint>
#include <vector>

namespace canalusb::sim {

inline constexpr uint32_t FRAME_BYTES = 18;
inline constexpr uint32_t MAX_PACKET_BYTES = 64;
inline constexpr uint32_t MAX_FRAMES_PER_PACKET = 3;
inline constexpr uint32_t IN_FIFO_FRAMES = 65536;

class InFifo {
public:
  explicit InFifo(uint32_t capacityFrames = IN_FIFO_FRAMES);

  // Appends one 18-byte frame; false (nothing stored) when the FIFO is full.
  bool pushFrame(const uint8_t *frame);
  // Appends a raw packet of 0 to 64 bytes that will leave alone; it takes slotsFor(length)
  // slots. False (nothing stored) when it is too long or does not fit.
  bool pushPacket(const uint8_t *bytes, uint32_t length);
  // Takes the next IN packet into buffer (room for 64 bytes): a raw packet as it was given,
  // or up to three consecutive frames. False when the FIFO is empty.
  bool pop(uint8_t *buffer, uint32_t *length);
  void clear();

  bool empty() const { return used_ == 0; }
  uint32_t usedSlots() const { return used_; }
  uint32_t capacity() const { return capacity_; }
  static uint32_t slotsFor(uint32_t packetLength);

private:
  void writeWrapped(uint32_t slot, const uint8_t *bytes, uint32_t length);
  void readWrapped(uint32_t slot, uint8_t *out, uint32_t length) const;
  uint32_t slotAfter(uint32_t slot, uint32_t count) const { return (slot + count) % capacity_; }

  uint32_t capacity_;
  std::vector<uint8_t> bytes_; // capacity_ slots of FRAME_BYTES
  std::vector<uint8_t> tags_;  // per slot: FRAME_TAG, or a raw packet's length in its first slot
  uint32_t head_ = 0;
  uint32_t used_ = 0;
};

} // namespace canalusb::sim
