// The CAN bus the adapters of one guest share, by the simulator's rule: what one adapter
// transmits while started reaches every other adapter started at the same bit rate, and never
// the sender itself.
#pragma once

#include <cstdint>
#include <vector>

#include "backends/sim/adapter_model.h"

namespace canalusb::qemu {

class GadgetAdapter;

class GadgetBus {
public:
  // Every member joins before the first frame moves.
  void join(GadgetAdapter *adapter) { members_.push_back(adapter); }
  // Called with no adapter's lock held.
  void carry(const GadgetAdapter &sender, uint32_t bitKey, const sim::BusFrame *frames,
             uint32_t count) const;

private:
  std::vector<GadgetAdapter *> members_;
};

} // namespace canalusb::qemu
