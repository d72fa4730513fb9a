// The CAN bus the adapters of one guest share, whichever firmware presents them, by the
// simulator's rule: what one adapter transmits while started reaches every other adapter
// started at the same bit rate, and never the sender itself.
#pragma once

#include <cstdint>
#include <vector>

#include "backends/sim/adapter_model.h"

namespace canalusb::qemu {

class BusMember {
public:
  virtual ~BusMember() = default;
  // Frames from the bus, kept only while the adapter is started at bitKey.
  virtual void deliverFromBus(uint32_t bitKey, const sim::BusFrame *frames, uint32_t count) = 0;
};

class AdapterBus {
public:
  // Every member joins before the first frame moves.
  void join(BusMember *member) { members_.push_back(member); }
  // Called with no member's lock held.
  void carry(const BusMember &sender, uint32_t bitKey, const sim::BusFrame *frames,
             uint32_t count) const;

private:
  std::vector<BusMember *> members_;
};

} // namespace canalusb::qemu
