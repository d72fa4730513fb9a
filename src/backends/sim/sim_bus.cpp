/*
 * Offers the frames to each member but the sender, skipping by an unlocked hint those at another
 * key; deliverFromBus checks again.
 */
#include "backends/sim/sim_bus.h"

#include "backends/sim/sim_adapter.h"

namespace canalusb::sim {

void LocalBus::carry(const SimAdapter &sender, uint32_t bitKey, const BusFrame *frames,
                     uint32_t count) {
  for (SimAdapter *member : members_) {
    if (member != &sender && member->listensAt(bitKey)) {
      member->deliverFromBus(bitKey, frames, count);
    }
  }
}

} // namespace canalusb::sim
