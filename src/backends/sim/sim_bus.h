// How frames that one simulated adapter transmits reach the others. The adapter hands its
// frames to a Bus; the in-process bus delivers them to the other adapters of the same set.
// A bus that spans processes can take its place without touching the adapters or the model.
#pragma once

#include <cstdint>
#include <vector>

#include "backends/sim/adapter_model.h"

namespace canalusb::sim {

class SimAdapter;

class Bus {
public:
  virtual ~Bus() = default;
  // Carries frames from sender at its bit key (never 0) to every other adapter listening at
  // the same key. Called without any adapter lock held.
  virtual void carry(const SimAdapter &sender, uint32_t bitKey, const BusFrame *frames,
                     uint32_t count) = 0;
  // True when the first device file of the set opens, false when the last one closes; a bus
  // that spans processes takes part only in between.
  virtual void setInUse(bool inUse) { (void)inUse; }

  // An adapter of the set was started, stopped, reconfigured, unplugged or plugged in.
  virtual void membersChanged() {}

  // A paced bus carries each frame in its time on the wire (see timed_bus.h).
  virtual bool paced() const { return false; }
  // Hands frames from sender over for transmission; false when they found no room within
  // timeoutMs (0: no limit), and then none of them was taken. An unpaced bus carries them
  // at once.
  virtual bool transmit(const SimAdapter &sender, uint32_t bitKey, const BusFrame *frames,
                        uint32_t count, uint32_t timeoutMs) {
    (void)timeoutMs;
    carry(sender, bitKey, frames, count);
    return true;
  }
  // A phantom node of a paced bus (timed_bus.h); false on a bus that is not paced.
  virtual bool setPhantom(uint32_t node, uint32_t bitKey, const BusFrame &frame,
                          uint32_t framesPerSecond) {
    (void)node;
    (void)bitKey;
    (void)frame;
    (void)framesPerSecond;
    return false;
  }
};

// The adapters of one process. Its member list is fixed for its lifetime.
class LocalBus final : public Bus {
public:
  explicit LocalBus(std::vector<SimAdapter *> members) : members_(std::move(members)) {}
  void carry(const SimAdapter &sender, uint32_t bitKey, const BusFrame *frames,
             uint32_t count) override;

private:
  std::vector<SimAdapter *> members_;
};

} // namespace canalusb::sim
