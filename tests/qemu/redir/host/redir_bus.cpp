/*
 * Hands a batch of frames to every joined device except the sender; each receiver compares the bit
 * key itself.
 */
#include "redir_bus.h"

#include "redir_device.h"

namespace canalusb::qemu::redir {

void RedirBus::carry(const RedirDevice &sender, uint32_t bitKey, const sim::BusFrame *frames,
                     uint32_t count) const {
  for (RedirDevice *member : members_) {
    if (member != &sender) {
      member->deliverFromBus(bitKey, frames, count);
    }
  }
}

} // namespace canalusb::qemu::redir
