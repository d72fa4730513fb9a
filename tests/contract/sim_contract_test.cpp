// The platform contract over the simulated platform.
#include "backends/sim/sim_platform.h"
#include "usb_platform_contract.h"

namespace canalusb::contract {
namespace {

constexpr const char *SERIAL = "A1B2C3D4";

class SimBackend final : public ContractBackend {
public:
  void plugIn() override { ASSERT_EQ(platform_.reset("A1B2C3D4:1"), 0); }
  UsbPlatform &platform() override { return platform_; }
  void unplug() override { ASSERT_EQ(platform_.unplug(SERIAL), 0); }
  void injectInPacket(const Bytes &packet) override {
    ASSERT_EQ(platform_.inject(SERIAL, packet.data(), static_cast<uint32_t>(packet.size())), 0);
  }
  // An adapter that is not started drops what it is sent, and keeps no record of it.
  std::optional<std::vector<Bytes>> outPackets() override { return std::nullopt; }

private:
  sim::SimPlatform platform_;
};

INSTANTIATE_TYPED_TEST_SUITE_P(Sim, UsbPlatformContract, SimBackend);

} // namespace
} // namespace canalusb::contract
