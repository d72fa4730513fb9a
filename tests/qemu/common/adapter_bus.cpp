/*
 * Passes a batch of frames to each joined member except the sender, recognised by its address;
 * receivers judge bitKey themselves.
 */
#include "adapter_bus.h"

namespace canalusb::qemu {

void AdapterBus::carry(const BusMember &sender, uint32_t bitKey, const sim::BusFrame *frames,
                       uint32_t count) const {
  for (BusMember *member : members_) {
    if (member != &sender) {
      member->deliverFromBus(bitKey, frames, count);
    }
  }
}

} // namespace canalusb::qemu
