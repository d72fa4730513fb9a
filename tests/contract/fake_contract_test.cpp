// The platform contract over the scriptable fake, scripted as the adapter answers.
#include "fake_usb_platform.h"
#include "usb_platform_contract.h"

namespace canalusb::contract {
namespace {

using canalusb::testing::FakeUsbPlatform;
using canalusb::testing::RequestScript;

class FakeBackend final : public ContractBackend {
public:
  // Scripts only the requests that need a particular reply or refusal; the others get the fake's
  // default answer.
  void plugIn() override {
    fake_.setInterfacePaths({PATH});
    fake_.mapCr(CR_SUCCESS_CODE, WIN32_ERROR_SUCCESS);
    fake_.mapCr(CR_BUFFER_SMALL_CODE, WIN32_ERROR_INSUFFICIENT_BUFFER);
    fake_.script(REQUEST_GET_DEVICE_ID, RequestScript().answer(DEVICE_ID_REPLY));
    fake_.script(REQUEST_UNKNOWN, RequestScript().refuse(WIN32_ERROR_GEN_FAILURE));
  }
  UsbPlatform &platform() override { return fake_; }
  void unplug() override {
    fake_.unplug();
    // The path has to be withdrawn separately, because the fake's own unplug affects transfers and
    // not the list.
    fake_.setInterfacePaths({});
  }
  void injectInPacket(const Bytes &packet) override { fake_.queueReadPacket(packet); }
  std::optional<std::vector<Bytes>> outPackets() override {
    std::vector<Bytes> packets;
    for (const auto &record : fake_.writtenPackets()) {
      packets.push_back(record.packet);
    }
    return packets;
  }
  const char *excuse(Promise promise) const override {
    switch (promise) {
    case Promise::RefusesPathsOfNoAdapter:
      return "the fake opens any path; tests script a refused open instead";
    case Promise::InitializeNoticesAVanishedAdapter:
      return "the fake's unplug fails transfers only; tests script a refused initialize instead";
    // This promise is kept, so it leaves the switch and reaches the null that lets the test run.
    case Promise::PolicyAfterUnplugIsRefused:
      break;
    }
    return nullptr;
  }

private:
  // The suite finds the adapter by the serial in this path, expects at least four pieces split at
  // #, and compares the last one with the class GUID, so those parts must match the contract's
  // constants.
  static constexpr const char *PATH =
      "\\\\?\\usb#vid_1209&pid_0001#A1B2C3D4#{fd361109-858d-4f6f-81ee-aab5d6cbf06b}";
  FakeUsbPlatform fake_;
};

INSTANTIATE_TYPED_TEST_SUITE_P(Fake, UsbPlatformContract, FakeBackend);

} // namespace
} // namespace canalusb::contract
