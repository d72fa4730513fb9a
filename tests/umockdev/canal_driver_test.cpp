// libcanalusb.so over emulated adapters: the driver and the system's libusb run unmodified and
// are used only through the CANAL exports; the adapter model behind the emulated device sees
// the bytes the driver sends.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bulk_packet.h"
#include "canal_library.h"
#include "canal_message.h"
#include "channel_handles.h"
#include "emulated_adapter.h"
#include "eventually.h"
#include "file_access_checks.h"

namespace canalusb::umockdev_test {
namespace {

using canalusb::testing::bulkFrame;
using canalusb::testing::CanalLibrary;
using canalusb::testing::canalMessage;
using canalusb::testing::ChannelHandles;
using canalusb::testing::eventually;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Opens channels on emulated adapters through the loaded library and checks both sides: what the
// exports return and what the adapter model recorded. The fixture skips when the testbed is
// missing, plugs in adapters as a test asks and, at the end, closes channels before it removes the
// adapters. Two parameterised suites cover which devices count as adapters; the other tests go on
// to information calls, traffic, unplugging, refused access and a shortage of file descriptors.
// CANALUSB_USB_IDS belongs to the whole process, so it is cleared before and after each test.
constexpr uint32_t DEVICE_ID = 7;
// The first field is the device id, which must match the adapter's, and the second the serial. A
// serial of 00000000 takes the adapter listed first.
constexpr const char *OPEN_A1B2C3D4 = "7;A1B2C3D4;500";
constexpr const char *OPEN_FIRST = "7;00000000;500";

CanalLibrary &driver() {
  static CanalLibrary library(CANALUSB_LIBRARY);
  return library;
}

// Loaded before main creates the testbed. Under ThreadSanitizer a dlopen that meets the
// symbolizer at work on a report from umockdev's thread can deadlock: umockdev's preload
// library intercepts the symbolizer's file calls and takes the loader's lock.
[[maybe_unused]] const bool driverLoadedFirst = (driver(), true);

// The one data byte repeats the low eight bits of id, so a receiver can tie the payload to its
// frame: 0x302 carries 0x02.
sim::BusFrame busFrame(uint32_t id) {
  sim::BusFrame f{};
  const Bytes bytes = bulkFrame(0, id, {static_cast<uint8_t>(id)});
  std::copy(bytes.begin(), bytes.end(), f.bytes);
  return f;
}

class CanalOverEmulatedUsb : public ::testing::Test {
protected:
  void SetUp() override {
    testbed_ = Testbed::get();
    if (testbed_ == nullptr) {
      GTEST_SKIP() << "umockdev is not available (libumockdev-preload.so.0 not loaded)";
    }
    unsetenv("CANALUSB_USB_IDS");
  }

  void TearDown() override {
    // Channels go first, while the devices they use still exist; this also covers handles a test
    // left open.
    channels_.closeAll();
    adapters_.clear();
    unsetenv("CANALUSB_USB_IDS");
  }

  // Device id 0 in the options means none chosen and becomes DEVICE_ID, which the open strings ask
  // for. The adapters are held by pointer, so a returned reference stays valid when a later plug
  // grows the vector.
  EmulatedAdapter &plug(AdapterOptions options = {}) {
    if (options.deviceId == 0) {
      options.deviceId = DEVICE_ID;
    }
    adapters_.push_back(std::make_unique<EmulatedAdapter>(*testbed_, options));
    EXPECT_TRUE(adapters_.back()->plugged());
    return *adapters_.back();
  }

  canalHandle open(const char *parameters) { return channels_.open(parameters); }
  // Hides the system's close inside the fixture, which is why a test that closes a file descriptor
  // writes ::close.
  int32_t close(canalHandle handle) { return channels_.close(handle); }

  Testbed *testbed_ = nullptr;
  std::vector<std::unique_ptr<EmulatedAdapter>> adapters_;
  ChannelHandles channels_{driver().open, driver().close};
};

// With USB 2.0 in bcdUsb and no GUID property, nothing in the descriptors marks the device as an
// adapter; it is found only when CANALUSB_USB_IDS names its vendor and product.
AdapterOptions configuredOnly(uint16_t productId) {
  AdapterOptions options;
  options.shape.productId = productId;
  options.shape.bcdUsb = 0x0200;
  options.shape.guidProperty.clear();
  return options;
}

struct RouteCase {
  const char *name;
  AdapterOptions options;
  const char *usbIds; // CANALUSB_USB_IDS, or null
};

// The BOS descriptor is absent from sysfs, so the driver has to request it from the device.
AdapterOptions withoutRecordedBos() {
  AdapterOptions options;
  options.bosInSysfs = false;
  return options;
}

AdapterOptions withSingleGuid() {
  AdapterOptions options;
  options.shape.guidProperty = "DeviceInterfaceGUID";
  return options;
}

class OpenRoute : public CanalOverEmulatedUsb, public ::testing::WithParamInterface<RouteCase> {};

// The opens build on each other: the first close must release the device and bring the model back
// to unconfigured, or the wildcard open would find the adapter in use.
TEST_P(OpenRoute, OpensBySerialAndByWildcard) {
  const RouteCase &route = GetParam();
  if (route.usbIds != nullptr) {
    setenv("CANALUSB_USB_IDS", route.usbIds, 1);
  }
  EmulatedAdapter &adapter = plug(route.options);

  const canalHandle bySerial = open(OPEN_A1B2C3D4);
  ASSERT_NE(bySerial, 0);
  EXPECT_EQ(adapter.withModel([](sim::AdapterModel &m) { return m.state(); }), sim::STATE_STARTED);
  uint32_t vidPid = 0;
  EXPECT_EQ(driver().getVidPid(bySerial, &vidPid), 0);
  EXPECT_EQ(vidPid, 0x12090000u | route.options.shape.productId);
  EXPECT_EQ(close(bySerial), 0);
  EXPECT_EQ(adapter.withModel([](sim::AdapterModel &m) { return m.state(); }),
            sim::STATE_UNCONFIGURED);

  const canalHandle first = open(OPEN_FIRST);
  ASSERT_NE(first, 0);
  uint32_t serial = 0;
  EXPECT_EQ(driver().getSerialNumber(first, &serial), 0);
  EXPECT_EQ(serial, 0xA1B2C3D4u);
  EXPECT_EQ(close(first), 0);

  // One hex digit off the adapter's serial: the adapter is present and free, so only the serial
  // can cause the refusal.
  EXPECT_EQ(open("7;A1B2C3D5;500"), 0) << "another serial";
}

// The list case has a foreign id, blanks around the entry, upper-case hex digits and an entry that
// is no id pair; none of them may keep 1209:ca4e from matching. The names become part of the test
// names, so they must be unique and free of blanks and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Routes, OpenRoute,
    ::testing::Values(RouteCase{"DescriptorSetWithRecordedBos", AdapterOptions{}, nullptr},
                      RouteCase{"DescriptorSetWithRequestedBos", withoutRecordedBos(), nullptr},
                      RouteCase{"DescriptorSetWithSingleGuid", withSingleGuid(), nullptr},
                      RouteCase{"ConfiguredId", configuredOnly(0xCA4E), "1209:ca4e"},
                      RouteCase{"ConfiguredIdInAList", configuredOnly(0xCA4E),
                                "dead:beef, 1209:CA4E ,bad"}),
    [](const ::testing::TestParamInfo<RouteCase> &info) { return info.param.name; });

struct LookAlike {
  const char *name;
  AdapterOptions options;
  const char *usbIds;
};

// Shares vendor and product id with the default adapter, so the ids alone must not be enough.
AdapterOptions usb20Device() {
  return configuredOnly(0x0001);
}

AdapterOptions bosWithoutDescriptorSet() {
  AdapterOptions options;
  options.shape.guidProperty.clear();
  return options;
}

// With no BOS in sysfs the driver could learn of one only by asking the device, and the test
// allows no request. The interface class therefore has to rule the device out beforehand.
AdapterOptions otherInterfaceClass() {
  AdapterOptions options = bosWithoutDescriptorSet();
  options.shape.interfaceClass = 0x0A;
  options.bosInSysfs = false;
  return options;
}

class NotAnAdapter : public CanalOverEmulatedUsb,
                     public ::testing::WithParamInterface<LookAlike> {};

TEST_P(NotAnAdapter, IsNotListedAndGetsNoRequest) {
  if (GetParam().usbIds != nullptr) {
    setenv("CANALUSB_USB_IDS", GetParam().usbIds, 1);
  }
  EmulatedAdapter &device = plug(GetParam().options);
  EXPECT_EQ(open(OPEN_A1B2C3D4), 0);
  EXPECT_EQ(open(OPEN_FIRST), 0);
  EXPECT_EQ(device.requestCount(), 0u);

  // The same device opens as soon as its id is configured, so the refusals above were decisions
  // and not a device out of sight. This also requires the variable to be read again for a later
  // open in the same process.
  setenv("CANALUSB_USB_IDS", "1209:0001", 1);
  EXPECT_NE(open(OPEN_A1B2C3D4), 0) << "visible all along, and an adapter once configured";
}

INSTANTIATE_TEST_SUITE_P(
    LookAlikes, NotAnAdapter,
    ::testing::Values(LookAlike{"Usb20DeviceWithoutBos", usb20Device(), nullptr},
                      LookAlike{"BosWithoutDescriptorSet", bosWithoutDescriptorSet(), nullptr},
                      LookAlike{"OtherInterfaceClass", otherInterfaceClass(), nullptr},
                      LookAlike{"OtherConfiguredId", usb20Device(), "1209:0002"}),
    [](const ::testing::TestParamInfo<LookAlike> &info) { return info.param.name; });

TEST_F(CanalOverEmulatedUsb, DescriptorSetNamingAnotherClassIsNotListed) {
  AdapterOptions options;
  options.shape.interfaceGuid = "{00000000-1111-2222-3333-444444444444}";
  EmulatedAdapter &device = plug(options);
  EXPECT_EQ(open(OPEN_FIRST), 0);
  // Unlike for the look-alikes, the number of requests is not checked here, only that the device
  // was never left configured as an adapter.
  EXPECT_EQ(device.withModel([](sim::AdapterModel &m) { return m.state(); }),
            sim::STATE_UNCONFIGURED);
}

TEST_F(CanalOverEmulatedUsb, OpensOnlyTheDeviceIdAsked) {
  EmulatedAdapter &adapter = plug();
  // Id 8 against the adapter's 7. The refused open must leave the adapter unconfigured and free,
  // so that the right id succeeds afterwards.
  EXPECT_EQ(open("8;A1B2C3D4;500"), 0);
  EXPECT_EQ(adapter.withModel([](sim::AdapterModel &m) { return m.state(); }),
            sim::STATE_UNCONFIGURED);
  EXPECT_NE(open(OPEN_A1B2C3D4), 0);
}

TEST_F(CanalOverEmulatedUsb, AnswersEveryInformationExport) {
  EmulatedAdapter &adapter = plug();
  const canalHandle handle = open(OPEN_A1B2C3D4);
  ASSERT_NE(handle, 0);
  struct Query {
    const char *name;
    decltype(&::CanalGetDeviceId) call;
    uint32_t expected;
  };
  const Query queries[] = {
      {"hardware version", driver().getHardwareVersion, sim::makeVersion(1, 0, 0)},
      {"firmware version", driver().getFirmwareVersion, sim::makeVersion(1, 2, 0)},
      {"bootloader version", driver().getBootloaderVersion, sim::makeVersion(1, 0, 0)},
      {"serial number", driver().getSerialNumber, 0xA1B2C3D4u},
      {"VID/PID", driver().getVidPid, 0x12090001u},
      {"device id", driver().getDeviceId, DEVICE_ID},
  };
  for (const Query &query : queries) {
    uint32_t value = 0;
    EXPECT_EQ(query.call(handle, &value), 0) << query.name;
    EXPECT_EQ(value, query.expected) << query.name;
  }
  char vendor[64] = {};
  EXPECT_EQ(driver().getVendor(handle, sizeof vendor, vendor), 0);
  EXPECT_STREQ(vendor, "canalusb simulated adapter");
  ASSERT_NE(driver().getVendorString(), nullptr);
  EXPECT_STREQ(driver().getVendorString(), "1.0.0;1.2.0;canalusb simulated adapter");

  canalStatus status{};
  EXPECT_EQ(driver().getStatus(handle, &status), 0);
  EXPECT_EQ(status.channel_status, sim::STATE_STARTED);

  // Two frames are delivered and one is received, yet the statistics count both: two frames of one
  // data byte each give 2 and 2.
  adapter.withModel([](sim::AdapterModel &m) {
    m.deliverFrame(busFrame(0x10));
    m.deliverFrame(busFrame(0x11));
  });
  canalMsg received{};
  EXPECT_EQ(driver().blockingReceive(handle, &received, 2000), 0);
  canalStatistics statistics{};
  EXPECT_EQ(driver().getStatistics(handle, &statistics), 0);
  EXPECT_EQ(statistics.cntReceiveFrames, 2u);
  EXPECT_EQ(statistics.cntReceiveData, 2u);

  EXPECT_EQ(driver().setFilter11bit(handle, 0, 0x123, 0x7FF), 0);
  // The first value is larger than the second here; both must reach the adapter in the order
  // given, under the request for their filter type.
  EXPECT_EQ(driver().setFilter29bit(handle, 2, 0x1FFFFFFF, 0x7FF), 0);
  const sim::TypedFilter filter11 =
      adapter.withModel([](sim::AdapterModel &m) { return m.filter(sim::REQUEST_FILTER11_TYPE0); });
  const sim::TypedFilter filter29 =
      adapter.withModel([](sim::AdapterModel &m) { return m.filter(sim::REQUEST_FILTER29_TYPE2); });
  EXPECT_TRUE(filter11.set && filter11.first == 0x123 && filter11.second == 0x7FF);
  EXPECT_TRUE(filter29.set && filter29.first == 0x1FFFFFFF && filter29.second == 0x7FF);

  // Stopping goes back to configured only, whereas close goes to unconfigured, so the same handle
  // can be started again.
  EXPECT_EQ(driver().interfaceStop(handle), 0);
  EXPECT_EQ(adapter.withModel([](sim::AdapterModel &m) { return m.state(); }),
            sim::STATE_CONFIGURED);
  EXPECT_EQ(driver().interfaceStart(handle), 0);
  EXPECT_EQ(adapter.withModel([](sim::AdapterModel &m) { return m.state(); }), sim::STATE_STARTED);
}

TEST_F(CanalOverEmulatedUsb, MovesFramesBothWays) {
  EmulatedAdapter &adapter = plug();
  const canalHandle handle = open(OPEN_A1B2C3D4);
  ASSERT_NE(handle, 0);

  // Of the flags only 7 & 3 = 3 reaches the packet, while identifier bits above the 29th are sent
  // as given.
  const canalMsg out = canalMessage(7, 0x92345678, {0xAA, 0xBB}, 12345);
  ASSERT_EQ(driver().send(handle, &out), 0);
  ASSERT_TRUE(eventually([&] { return !adapter.outPackets().empty(); }));
  EXPECT_EQ(adapter.outPackets().front(), bulkFrame(3, 0x92345678, {0xAA, 0xBB}, 12345))
      << "two flag bits, the identifier unmasked";

  // On the way in the identifier is masked instead: 0x92345678 & 0x1FFFFFFF = 0x12345678.
  const Bytes in = bulkFrame(1, 0x92345678, {0xAA, 0xBB}, 12345);
  adapter.withModel([&](sim::AdapterModel &m) { return m.injectPacket(in.data(), 18); });
  canalMsg received{};
  ASSERT_EQ(driver().blockingReceive(handle, &received, 2000), 0);
  const canalMsg expected = canalMessage(1, 0x12345678, {0xAA, 0xBB}, 12345);
  EXPECT_EQ(std::memcmp(&received, &expected, sizeof expected), 0);
}

TEST_F(CanalOverEmulatedUsb, ReceivesThreeFramesPerInPacket) {
  EmulatedAdapter &adapter = plug();
  const canalHandle handle = open(OPEN_A1B2C3D4);
  ASSERT_NE(handle, 0);
  // Waits until the driver has a read pending, then hands over all seven frames in one model call,
  // so that they are there to be packed together.
  ASSERT_TRUE(eventually([&] { return adapter.waitingInTransfers() > 0; }));
  adapter.withModel([](sim::AdapterModel &m) {
    for (uint32_t id = 0x100; id < 0x107; ++id) {
      m.deliverFrame(busFrame(id));
    }
  });
  for (uint32_t id = 0x100; id < 0x107; ++id) {
    canalMsg received{};
    ASSERT_EQ(driver().blockingReceive(handle, &received, 2000), 0);
    EXPECT_EQ(received.id, id);
    EXPECT_EQ(received.data[0], static_cast<uint8_t>(id));
  }
  // A frame takes 18 bytes and seven split into 3 + 3 + 1, hence 54, 54 and 18 bytes.
  EXPECT_EQ(adapter.inPacketLengths(), (std::vector<uint32_t>{54, 54, 18}));
}

TEST_F(CanalOverEmulatedUsb, UnplugDuringTrafficClosesTheGatesAndClosesQuickly) {
  EmulatedAdapter &adapter = plug();
  const canalHandle handle = open(OPEN_A1B2C3D4);
  ASSERT_NE(handle, 0);
  std::atomic<bool> sending{true};
  // Ends by itself on the first failed send, or when the flag is cleared. Until the join below
  // only non-fatal checks may be used: an early return would destroy a joinable thread, which
  // terminates the program.
  std::thread sender([&] {
    const canalMsg m = canalMessage(0, 0x42, {1, 2, 3}, 0);
    while (sending.load() && driver().send(handle, &m) == 0) {
      std::this_thread::sleep_for(1ms);
    }
  });
  for (uint32_t id = 0; id < 30; ++id) {
    adapter.withModel([id](sim::AdapterModel &m) { m.deliverFrame(busFrame(id)); });
  }
  EXPECT_TRUE(eventually([&] { return driver().dataAvailable(handle) > 0; }));
  EXPECT_TRUE(eventually([&] { return !adapter.outPackets().empty(); }));

  adapter.unplug();
  const canalMsg m = canalMessage(0, 0x42, {}, 0);
  // The loss is noticed with some delay, so sends may still succeed for a moment before 13 comes
  // back.
  EXPECT_TRUE(eventually([&] { return driver().send(handle, &m) == 13; }));
  sending.store(false);
  // Joined before the handle is closed, so that no send runs on a closing channel.
  sender.join();
  canalStatus status{};
  EXPECT_EQ(driver().getStatus(handle, &status), 13);
  EXPECT_EQ(driver().setFilter11bit(handle, 0, 0, 0), 33);
  EXPECT_EQ(driver().setFilter(handle, 0), 12);
  // Frames were waiting before the unplug, yet none is reported any more.
  EXPECT_EQ(driver().dataAvailable(handle), 0);

  const auto started = Clock::now();
  EXPECT_EQ(close(handle), 0);
  EXPECT_LT(Clock::now() - started, 2500ms) << "about 700 ms expected";
}

TEST_F(CanalOverEmulatedUsb, DeniedAccessGivesNoHandle) {
  setenv("CANALUSB_USB_IDS", "1209:ca4e", 1);
  // Found by its configured id, the device needs no request to be recognised, so the request count
  // can show that nothing reached it.
  AdapterOptions options = configuredOnly(0xCA4E);
  options.accessDenied = true;
  EmulatedAdapter &adapter = plug(options);
  {
    // Spans the two opens only; the permission is changed outside it, and the last open runs under
    // the same checks so that access is the one difference.
    ScopedFileAccessChecks checked;
    EXPECT_EQ(open(OPEN_A1B2C3D4), 0);
    EXPECT_EQ(open(OPEN_FIRST), 0);
  }
  EXPECT_EQ(adapter.requestCount(), 0u);

  adapter.setAccessDenied(false);
  ScopedFileAccessChecks checked;
  EXPECT_NE(open(OPEN_A1B2C3D4), 0) << "the same device opens once access is granted";
}

// The first open of the process, short of file descriptors, finds no adapter; once
// descriptors are available again, the adapter plugged in all along opens. With this many
// descriptors free, libusb here makes its context but fails its scan of the devices.
constexpr int SCARCE_DESCRIPTORS = 6;

TEST_F(CanalOverEmulatedUsb, AnOpenShortOfFileDescriptorsDoesNotHideTheAdaptersForGood) {
  EmulatedAdapter &adapter = plug();
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Every descriptor number below the limit is taken, but for the scarce few.
  int highest = 0;
  for (int fd = 0; fd < 4096; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) {
      highest = fd;
    }
  }
  rlimit scarce = saved;
  // With 9 as the highest descriptor in use the limit becomes 16, which leaves 10 to 15 free: six.
  scarce.rlim_cur = static_cast<rlim_t>(highest + 1 + SCARCE_DESCRIPTORS);
  std::vector<int> fillers;
  // dup returns the lowest free number, so it fills the gaps first, and a number above highest
  // means that none are left. With 0 to 5 and 9 open it yields 6, 7, 8 and then 10, which is given
  // back.
  for (int fd; (fd = dup(STDERR_FILENO)) >= 0;) {
    if (fd > highest) {
      ::close(fd);
      break;
    }
    fillers.push_back(fd);
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &scarce), 0);
  // The result is checked only after the limit is restored and the fillers are closed, so a failed
  // check cannot leave the process short of descriptors.
  const canalHandle refused = open(OPEN_A1B2C3D4);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  for (const int fd : fillers) {
    ::close(fd);
  }
  EXPECT_EQ(refused, 0);
  // Same process, same adapter: the failed scan must not have been kept as the answer.
  const canalHandle handle = open(OPEN_A1B2C3D4);
  EXPECT_NE(handle, 0) << "the adapter stays invisible";
  EXPECT_GT(adapter.requestCount(), 0u);
}

TEST_F(CanalOverEmulatedUsb, RunsTwoAdaptersAtOnce) {
  AdapterOptions firstOptions;
  firstOptions.shape.serial = u"ABCDEF01";
  EmulatedAdapter &first = plug(firstOptions);
  EmulatedAdapter &second = plug();

  const canalHandle wildcard = open(OPEN_FIRST);
  ASSERT_NE(wildcard, 0);
  uint32_t serial = 0;
  EXPECT_EQ(driver().getSerialNumber(wildcard, &serial), 0);
  EXPECT_EQ(serial, 0xABCDEF01u) << "the wildcard takes the adapter listed first";
  // An adapter in use cannot be opened again, so the wildcard channel has to go before ABCDEF01 is
  // opened by serial.
  EXPECT_EQ(close(wildcard), 0);

  const canalHandle one = open("7;ABCDEF01;500");
  const canalHandle two = open(OPEN_A1B2C3D4);
  ASSERT_NE(one, 0);
  ASSERT_NE(two, 0);
  const canalMsg toOne = canalMessage(0, 0x101, {1}, 0);
  const canalMsg toTwo = canalMessage(0, 0x202, {2}, 0);
  ASSERT_EQ(driver().send(one, &toOne), 0);
  ASSERT_EQ(driver().send(two, &toTwo), 0);
  ASSERT_TRUE(
      eventually([&] { return !first.outPackets().empty() && !second.outPackets().empty(); }));
  // Comparing the complete lists shows that each adapter got its own frame and not the other's.
  EXPECT_EQ(first.outPackets(), (std::vector<Bytes>{bulkFrame(0, 0x101, {1}, 0)}));
  EXPECT_EQ(second.outPackets(), (std::vector<Bytes>{bulkFrame(0, 0x202, {2}, 0)}));

  first.withModel([](sim::AdapterModel &m) { m.deliverFrame(busFrame(0x301)); });
  second.withModel([](sim::AdapterModel &m) { m.deliverFrame(busFrame(0x302)); });
  canalMsg received{};
  ASSERT_EQ(driver().blockingReceive(one, &received, 2000), 0);
  EXPECT_EQ(received.id, 0x301u);
  ASSERT_EQ(driver().blockingReceive(two, &received, 2000), 0);
  EXPECT_EQ(received.id, 0x302u);
  EXPECT_EQ(driver().dataAvailable(one), 0);
}

TEST_F(CanalOverEmulatedUsb, AnAdapterInUseIsNotOpenedAgain) {
  EmulatedAdapter &adapter = plug();
  const canalHandle handle = open(OPEN_A1B2C3D4);
  ASSERT_NE(handle, 0);
  EXPECT_EQ(open(OPEN_A1B2C3D4), 0);
  const canalMsg m = canalMessage(0, 0x55, {5}, 0);
  EXPECT_EQ(driver().send(handle, &m), 0);
  EXPECT_TRUE(eventually([&] { return !adapter.outPackets().empty(); }))
      << "the first channel keeps working";
}

TEST_F(CanalOverEmulatedUsb, DetachesTheKernelDriverWhileOpen) {
  AdapterOptions options;
  options.kernelDriver = true;
  EmulatedAdapter &adapter = plug(options);
  const canalHandle handle = open(OPEN_A1B2C3D4);
  ASSERT_NE(handle, 0);
  // Opening takes the interface from the kernel driver, and closing must give it back.
  EXPECT_FALSE(adapter.kernelDriverBound());
  EXPECT_EQ(close(handle), 0);
  EXPECT_TRUE(adapter.kernelDriverBound());
}

} // namespace
} // namespace canalusb::umockdev_test
