// The platform contract over the libusb backend and an emulated adapter in the testbed.
#include <cstdlib>
#include <memory>

#include "emulated_adapter.h"
#include "usb_platform_contract.h"

namespace canalusb::contract {
namespace {

using umockdev_test::AdapterOptions;
using umockdev_test::EmulatedAdapter;
using umockdev_test::Testbed;

// Lets the shared contract tests drive an emulated adapter through the real libusb backend.
// plugIn() has to get through first: a skip or a failed assertion returns from that method alone,
// and the other overrides use adapter_ without a null check.
class LibusbBackend final : public ContractBackend {
public:
  void plugIn() override {
    Testbed *testbed = Testbed::get();
    if (testbed == nullptr) {
      GTEST_SKIP() << "umockdev is not available (libumockdev-preload.so.0 not loaded)";
    }
    // A value left in the environment could change which devices the backend lists.
    unsetenv("CANALUSB_USB_IDS");
    AdapterOptions options;
    options.deviceId = ADAPTER_DEVICE_ID;
    adapter_ = std::make_unique<EmulatedAdapter>(*testbed, options);
    ASSERT_TRUE(adapter_->plugged());
  }
  UsbPlatform &platform() override { return defaultUsbPlatform(); }
  void unplug() override { adapter_->unplug(); }
  void injectInPacket(const Bytes &packet) override {
    const auto queued = adapter_->withModel([&](sim::AdapterModel &m) {
      return m.injectPacket(packet.data(), static_cast<uint32_t>(packet.size()));
    });
    // A packet the model did not queue would otherwise show up later as a puzzling read failure.
    ASSERT_EQ(queued, sim::InjectResult::Queued);
  }
  std::optional<std::vector<Bytes>> outPackets() override { return adapter_->outPackets(); }
  // A null result means the backend has to keep the promise. The switch has no default, so
  // compilers that check enum switches can point out a promise added later.
  const char *excuse(Promise promise) const override {
    switch (promise) {
    case Promise::InitializeNoticesAVanishedAdapter:
      return "the backend claims the interface when it opens the device; initialising asks "
             "the device nothing";
    case Promise::PolicyAfterUnplugIsRefused:
      return "the backend keeps pipe policies itself; setting one never reaches the device";
    case Promise::RefusesPathsOfNoAdapter:
      break;
    }
    return nullptr;
  }

private:
  std::unique_ptr<EmulatedAdapter> adapter_;
};

INSTANTIATE_TYPED_TEST_SUITE_P(Libusb, UsbPlatformContract, LibusbBackend);

} // namespace
} // namespace canalusb::contract
