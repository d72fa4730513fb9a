// The platform contract over the WinUSB backend, with the stand-in cfgmgr32.dll and
// winusb.dll beside this program hosting the adapter (WINEDLLOVERRIDES selects them).
#include "standin_host.h"
#include "usb_platform_contract.h"

namespace canalusb::contract {
namespace {

constexpr const char *SERIAL = "A1B2C3D4";

const standin::Host &host() {
  return standin::loadedHost(); // imported by this program, so loaded before main
}

class WinUsbBackend final : public ContractBackend {
public:
  void plugIn() override {
    // Checked before the first call through the table, because each pointer in it is null when
    // another winusb.dll is loaded.
    ASSERT_NE(host().reset, nullptr) << "the stand-in winusb.dll is not loaded "
                                        "(WINEDLLOVERRIDES must select it)";
    // The serial must equal SERIAL, by which unplug and injectInPacket find the adapter. A
    // successful reset also forgets the recorded OUT packets, so outPackets() counts from this
    // point.
    ASSERT_EQ(host().reset("A1B2C3D4:1"), 0);
  }
  UsbPlatform &platform() override { return defaultUsbPlatform(); }
  void unplug() override { ASSERT_EQ(host().unplug(SERIAL), 0); }
  void injectInPacket(const Bytes &packet) override {
    ASSERT_EQ(host().inject(SERIAL, packet.data(), static_cast<unsigned>(packet.size())), 0);
  }
  std::optional<std::vector<Bytes>> outPackets() override {
    std::vector<Bytes> packets;
    // The export gives no count, so the loop asks for index 0, 1, 2 and so on until a negative
    // length marks the end. A length of 0 is still a packet and is kept.
    for (unsigned index = 0;; ++index) {
      Bytes packet(MAX_PACKET_BYTES);
      const int length = host().outPacket(index, packet.data(), MAX_PACKET_BYTES);
      if (length < 0) {
        return packets;
      }
      packet.resize(static_cast<size_t>(length));
      packets.push_back(packet);
    }
  }
  const char *excuse(Promise promise) const override {
    return promise == Promise::InitializeNoticesAVanishedAdapter
               ? "the stand-in WinUsb_Initialize opens the simulated adapter anew and passes on "
                 "its ERROR_FILE_NOT_FOUND; what WinUSB answers there is not known here"
               : nullptr;
  }
};

INSTANTIATE_TYPED_TEST_SUITE_P(WinUsb, UsbPlatformContract, WinUsbBackend);

} // namespace
} // namespace canalusb::contract
