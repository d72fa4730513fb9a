// One generation of simulated adapters on their in-process bus, in interface-list order.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "backends/sim/adapter_config.h"
#include "backends/sim/sim_adapter.h"
#include "backends/sim/sim_bus.h"

namespace canalusb::sim {

// \\?\usb#vid_VVVV&pid_PPPP#SERIAL#{class guid}: the serial is the path's third "#" piece.
std::u16string interfacePathFor(const AdapterConfig &config);

class AdapterSet {
public:
  explicit AdapterSet(const std::vector<AdapterConfig> &configs);
  AdapterSet(const AdapterSet &) = delete;
  AdapterSet &operator=(const AdapterSet &) = delete;

  const std::vector<std::unique_ptr<SimAdapter>> &adapters() const { return adapters_; }
  // The first adapter with this serial text, plugged in or not; null when none.
  SimAdapter *find(const std::string &serialText) const;
  Bus &bus() const { return *bus_; }

private:
  std::vector<std::unique_ptr<SimAdapter>> adapters_;
  std::unique_ptr<Bus> bus_;
};

} // namespace canalusb::sim
