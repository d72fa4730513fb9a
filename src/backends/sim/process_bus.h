// The bus that spans processes: with CANALUSB_SIM_BUS=NAME, the simulated adapters of every
// process of this user that uses the same NAME share one virtual CAN bus. Frames reach the
// other adapters of the sending process directly, as on the in-process bus, and the other
// processes through their bus endpoints; each receiving process applies the bit-rate rule
// and stamps the frames with its own adapters' clocks, so a frame keeps the same contract
// whether or not it crossed a process boundary.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "backends/sim/bus_endpoint.h"
#include "backends/sim/sim_bus.h"

namespace canalusb::sim {

class ProcessBus final : public Bus {
public:
  ProcessBus(std::vector<SimAdapter *> members, std::unique_ptr<BusEndpoint> endpoint);
  ProcessBus(const ProcessBus &) = delete;
  ProcessBus &operator=(const ProcessBus &) = delete;
  // Leaves the bus: the receiving thread ends and the registration is removed.
  ~ProcessBus() override;

  void carry(const SimAdapter &sender, uint32_t bitKey, const BusFrame *frames,
             uint32_t count) override;

private:
  void receiveLoop();

  const std::vector<SimAdapter *> members_;
  LocalBus local_;
  std::unique_ptr<BusEndpoint> endpoint_;
  std::mutex sendMutex_; // the endpoint's peer list, shared by every sending adapter
  std::atomic<bool> stopping_{false};
  std::thread receiver_;
};

// The environment variable that names a bus shared by processes.
inline constexpr const char *SHARED_BUS_VARIABLE = "CANALUSB_SIM_BUS";

// The bus for a new set of adapters: shared by processes when CANALUSB_SIM_BUS names one
// and it can be joined, in-process otherwise.
std::unique_ptr<Bus> makeSimBus(std::vector<SimAdapter *> members);

} // namespace canalusb::sim
