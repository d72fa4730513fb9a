/*
 * Creates one simulated adapter per configuration, gives each its interface path and joins them
 * all on one bus. The bus is made from the finished list of adapters, and only then can each
 * adapter be given its bus.
 */
#include "backends/sim/adapter_set.h"

#include <cstdio>

#include "backends/sim/process_bus.h"
#include "usb/usb_platform.h"

namespace canalusb::sim {

std::u16string interfacePathFor(const AdapterConfig &config) {
  char prefix[40];
  std::snprintf(prefix, sizeof prefix, "\\\\?\\usb#vid_%04x&pid_%04x#", config.vendorId,
                config.productId);
  const std::string text = prefix + config.serialText + "#" + ADAPTER_CLASS_GUID_TEXT;
  // Serial texts are printable ASCII, so every byte is one UTF-16 unit.
  return std::u16string(text.begin(), text.end());
}

AdapterSet::AdapterSet(const std::vector<AdapterConfig> &configs) {
  std::vector<SimAdapter *> members;
  for (const AdapterConfig &config : configs) {
    adapters_.push_back(std::make_unique<SimAdapter>(config, interfacePathFor(config)));
    // This raw pointer stays valid while adapters_ grows, because each adapter has its own heap
    // allocation and only the owning pointers move.
    members.push_back(adapters_.back().get());
  }
  bus_ = makeSimBus(std::move(members));
  for (const auto &adapter : adapters_) {
    adapter->attachBus(bus_.get());
  }
}

SimAdapter *AdapterSet::find(const std::string &serialText) const {
  for (const auto &adapter : adapters_) {
    if (adapter->serialText() == serialText) {
      return adapter.get();
    }
  }
  return nullptr;
}

} // namespace canalusb::sim
