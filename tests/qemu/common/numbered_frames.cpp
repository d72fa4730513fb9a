/*
 * Checks for room first, so that a batch is queued whole or not at all, then builds and encodes
 * each frame.
 */
#include "numbered_frames.h"

#include <cstring>

#include "usb/frame_codec.h"

namespace canalusb::qemu {

bool feedNumberedFrames(sim::AdapterModel &model, uint32_t count) {
  if (model.unplugged() || model.inFifoFreeSlots() < count) {
    return false;
  }
  for (uint32_t number = 0; number < count; ++number) {
    canalMsg message{};
    message.flags = CANAL_IDFLAG_EXTENDED;
    message.id = number & 0x1FFFFFFF;
    message.sizeData = 8;
    // Fills four bytes in the machine's own byte order; the other four stay zero from the
    // initialiser.
    std::memcpy(message.data, &number, sizeof number);
    sim::BusFrame frame;
    encodeFrame(message, frame.bytes);
    (void)model.deliverFrame(frame);
  }
  return true;
}

} // namespace canalusb::qemu
