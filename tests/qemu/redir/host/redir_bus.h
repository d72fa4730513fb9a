// The CAN bus the redirected adapters share, by the simulator's rule: what one adapter
// transmits while started reaches every other adapter started at the same bit rate, and never
// the sender itself.
#pragma once

#include <cstdint>
#include <vector>

#include "backends/sim/adapter_model.h"

namespace canalusb::qemu::redir {

class RedirDevice;

class RedirBus {
public:
  void join(RedirDevice *device) { members_.push_back(device); }
  void carry(const RedirDevice &sender, uint32_t bitKey, const sim::BusFrame *frames,
             uint32_t count) const;

private:
  std::vector<RedirDevice *> members_;
};

} // namespace canalusb::qemu::redir
