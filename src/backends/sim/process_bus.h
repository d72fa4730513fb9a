// The bus that spans processes: with CANALUSB_SIM_BUS=NAME, the simulated adapters of every
// process of this user that uses the same NAME share one virtual CAN bus. Frames reach the
// other adapters of the sending process directly, as on the in-process bus, and the other
// processes through their bus endpoints; each receiving process applies the bit-rate rule
// and stamps the frames with its own adapters' clocks, so a frame keeps the same contract
// whether or not it crossed a process boundary.
//
// A process takes part only while it has a device file open: it joins (registers, starts
// its receiving thread) when the first one opens and leaves when the last one closes. So
// no thread of the bus outlives the application's last channel, and the library can be
// unloaded as soon as the channels are closed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "backends/sim/bus_session.h"
#include "backends/sim/sim_bus.h"

namespace canalusb::sim {

class ProcessBus final : public Bus {
public:
  ProcessBus(std::string name, std::vector<SimAdapter *> members);
  ProcessBus(const ProcessBus &) = delete;
  ProcessBus &operator=(const ProcessBus &) = delete;

  void carry(const SimAdapter &sender, uint32_t bitKey, const BusFrame *frames,
             uint32_t count) override;
  // Joins the shared bus on the first use and leaves it after the last; a bus that cannot
  // be joined carries frames within the process only.
  void setInUse(bool inUse) override;

private:
  void received(const uint8_t *datagram, uint32_t length);

  const std::vector<SimAdapter *> members_;
  LocalBus local_;
  BusSession session_; // last: it leaves, ending its thread, before the rest goes
};

// The environment variable that names a bus shared by processes.
inline constexpr const char *SHARED_BUS_VARIABLE = "CANALUSB_SIM_BUS";

// The bus for a new set of adapters: paced when CANALUSB_SIM_TIMING is "bus" (timed_bus.h),
// shared by processes when CANALUSB_SIM_BUS names one, in-process otherwise.
std::unique_ptr<Bus> makeSimBus(std::vector<SimAdapter *> members);

} // namespace canalusb::sim
