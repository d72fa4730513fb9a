/*
 * Passes frames to each joined adapter except the sender, recognised by address; receivers compare
 * the bit key themselves.
 */
#include "gadget_bus.h"

#include "gadget_adapter.h"

namespace canalusb::qemu {

void GadgetBus::carry(const GadgetAdapter &sender, uint32_t bitKey, const sim::BusFrame *frames,
                      uint32_t count) const {
  for (GadgetAdapter *member : members_) {
    if (member != &sender) {
      member->deliverFromBus(bitKey, frames, count);
    }
  }
}

} // namespace canalusb::qemu
