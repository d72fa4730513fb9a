// The libusb backend through the platform seam, over emulated devices: what is particular to
// it (Windows-form paths of several devices, its own Win32 codes, IN transfers kept flowing,
// stalls, its event thread). The promises every backend keeps are in the platform contract.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bulk_packet.h"
#include "emulated_adapter.h"
#include "eventually.h"
#include "file_access_checks.h"
#include "interface_list.h"
#include "platform/thread.h"
#include "usb/usb_platform.h"

namespace canalusb::umockdev_test {
namespace {

using canalusb::testing::bulkFrame;
using canalusb::testing::eventually;
using canalusb::testing::pathsOf;
using canalusb::testing::readInterfaceList;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Bit 7 of an endpoint address gives the direction, so these are the IN and OUT sides of endpoint
// 1.
constexpr uint8_t IN_PIPE = 0x81;
constexpr uint8_t OUT_PIPE = 0x01;

// Spells the path out here instead of calling the backend's own function, so a change of format
// there fails the comparison. The loop takes the product ID from the top four bits down: 0xCA4E
// gives c, a, 4, e.
std::u16string pathFor(uint16_t productId, const std::u16string &instance) {
  static const char hex[] = "0123456789abcdef";
  std::u16string path = u"\\\\?\\usb#vid_1209&pid_";
  for (int shift = 12; shift >= 0; shift -= 4) {
    path.push_back(static_cast<char16_t>(hex[(productId >> shift) & 0xF]));
  }
  return path + u"#" + instance + u"#{fd361109-858d-4f6f-81ee-aab5d6cbf06b}";
}

// Adapters plugged with default options are found under this product ID and the serial A1B2C3D4.
std::u16string pathOf(const std::u16string &serial) {
  return pathFor(0x0001, serial);
}

// An 18-byte frame in which the id also serves as the only data byte. Tests find the id at offset
// 4 of the frame.
Bytes frameWithId(uint8_t id) {
  return bulkFrame(0, id, {id});
}

// Owns what a test creates: adapters_ holds the emulated devices and opened_ the handles on them,
// so TearDown can clean up even after an assertion has ended the test early. The usual path is
// plug(), then open(), then read() or write().
class LibusbPlatformTest : public ::testing::Test {
protected:
  struct Opened {
    // A null file or interface means there is nothing to release, which covers a device that was
    // opened but not initialised.
    DeviceFileHandle file = nullptr;
    InterfaceHandle interface = nullptr;
  };

  // A skip here keeps the test body from running. TearDown still runs, and finds both vectors
  // empty.
  void SetUp() override {
    testbed_ = Testbed::get();
    if (testbed_ == nullptr) {
      GTEST_SKIP() << "umockdev is not available (libumockdev-preload.so.0 not loaded)";
    }
    unsetenv("CANALUSB_USB_IDS");
  }

  void TearDown() override {
    for (Opened &opened : opened_) {
      release(opened);
    }
    // The handles were released first, so the backend closes its files while the emulated devices
    // still exist.
    adapters_.clear();
    unsetenv("CANALUSB_USB_IDS");
  }

  // The returned reference stays valid when more adapters are plugged, because the vector holds
  // pointers and moves only those when it grows.
  EmulatedAdapter &plug(AdapterOptions options = {}) {
    adapters_.push_back(std::make_unique<EmulatedAdapter>(*testbed_, options));
    EXPECT_TRUE(adapters_.back()->plugged());
    return *adapters_.back();
  }

  std::vector<std::u16string> listed() {
    std::u16string block;
    EXPECT_EQ(readInterfaceList(platform_, block), CR_SUCCESS_CODE);
    return pathsOf(block);
  }

  // Lists first, so the backend has enumerated the adapters plugged so far before it is handed a
  // path. Only a successful open is recorded, which leaves TearDown nothing to close after a
  // refused one.
  UsbResult tryOpen(const std::u16string &path, Opened &opened) {
    listed();
    const UsbResult result = platform_.openDeviceFile(path.c_str(), &opened.file);
    if (result.ok) {
      opened_.push_back(opened);
    }
    return result;
  }

  // Opens and initialises the adapter of this serial, with the given pipe time-outs.
  Opened open(const std::u16string &serial, uint32_t timeoutMs = 500) {
    Opened opened;
    EXPECT_TRUE(tryOpen(pathOf(serial), opened).ok);
    EXPECT_TRUE(platform_.initialize(opened.file, &opened.interface).ok);
    // tryOpen() recorded the handles before initialize() filled in the interface. Without this
    // update TearDown would close the file but never free the interface.
    opened_.back() = opened;
    for (uint8_t pipe : {IN_PIPE, OUT_PIPE}) {
      EXPECT_TRUE(platform_
                      .setPipePolicy(opened.interface, pipe, PIPE_POLICY_TRANSFER_TIMEOUT,
                                     sizeof timeoutMs, &timeoutMs)
                      .ok);
    }
    return opened;
  }

  // Frees the interface before the file it was made from. Clearing the handles afterwards makes a
  // second release of the same entry do nothing.
  void release(Opened &opened) {
    if (opened.interface != nullptr) {
      platform_.free(opened.interface);
    }
    if (opened.file != nullptr) {
      platform_.closeDeviceFile(opened.file);
    }
    opened = {};
  }

  // Copies that a test got from open() still hold the old handles and must not be used after this.
  void releaseAll() {
    for (Opened &opened : opened_) {
      release(opened);
    }
    opened_.clear();
  }

  // The count starts at zero, so the packet comes out empty when a failing read leaves the count
  // alone. 64 bytes is the largest bulk packet at full speed.
  UsbResult read(const Opened &opened, Bytes &packet) {
    uint8_t buffer[64] = {};
    uint32_t count = 0;
    const UsbResult result = platform_.readPipe(opened.interface, IN_PIPE, buffer, 64, &count);
    packet.assign(buffer, buffer + count);
    return result;
  }

  UsbResult write(const Opened &opened, const Bytes &packet) {
    uint32_t count = 0;
    return platform_.writePipe(opened.interface, OUT_PIPE, packet.data(),
                               static_cast<uint32_t>(packet.size()), &count);
  }

  UsbPlatform &platform_ = defaultUsbPlatform();
  Testbed *testbed_ = nullptr;
  std::vector<std::unique_ptr<EmulatedAdapter>> adapters_;
  std::vector<Opened> opened_;
};

TEST_F(LibusbPlatformTest, ListsAdaptersInBusOrderUnderWindowsPaths) {
  AdapterOptions named;
  named.shape.serial = u"ABCDEF01";
  AdapterOptions unnamed;
  unnamed.shape.serial.reset();
  AdapterOptions awkward;
  awkward.shape.serial = u"AB#CD";
  AdapterOptions lookAlike;
  // Without the GUID property this device is no adapter to the backend, although its vendor and
  // product IDs match; it must be missing from the list.
  lookAlike.shape.guidProperty.clear();
  EmulatedAdapter &first = plug(named);
  EmulatedAdapter &second = plug(unnamed);
  plug(lookAlike);
  EmulatedAdapter &fourth = plug(awkward);
  // The testbed names a device by bus and device number, so the device number also serves as the
  // port in the location. Device 3 on bus 1 becomes 0&1-3.
  auto location = [](const EmulatedAdapter &a) {
    return u"0&1-" + std::u16string(1, static_cast<char16_t>(u'0' + a.deviceNumber()));
  };
  ASSERT_LT(fourth.deviceNumber(), 10) << "the location below is one digit";
  EXPECT_EQ(listed(), (std::vector<std::u16string>{pathOf(u"ABCDEF01"), pathOf(location(second)),
                                                   pathOf(location(fourth))}));
  (void)first;
}

TEST_F(LibusbPlatformTest, OpenFailuresCarryWin32Codes) {
  plug();
  (void)open(u"A1B2C3D4");
  Opened second;
  // The first handle is still open at this point, and that is what makes the adapter busy.
  EXPECT_EQ(tryOpen(pathOf(u"A1B2C3D4"), second).error, WIN32_ERROR_BUSY);

  // Tells the backend about the product ID of the denied adapter; the path expected below carries
  // the same ID. TearDown unsets the variable, so later tests do not see it.
  setenv("CANALUSB_USB_IDS", "1209:ca4e", 1);
  AdapterOptions denied;
  denied.shape.productId = 0xCA4E;
  denied.shape.serial = u"DENIED01";
  denied.accessDenied = true;
  plug(denied);
  // Root would otherwise pass the permission check and the open would succeed. Declared after
  // plug(), so the device is set up with full rights and only what follows runs with fewer.
  ScopedFileAccessChecks checked;
  EXPECT_EQ(tryOpen(pathFor(0xCA4E, u"DENIED01"), second).error, WIN32_ERROR_ACCESS_DENIED)
      << "listed under the serial the system recorded";
  // What these codes mean here, in the words of the driver's log.
  EXPECT_STREQ(platform_.openFailureCause(WIN32_ERROR_ACCESS_DENIED),
               "permission denied: see the udev rule in docs/linux.md");
  EXPECT_STREQ(platform_.openFailureCause(WIN32_ERROR_BUSY),
               "the adapter is in use by another program");
}

TEST_F(LibusbPlatformTest, KeepsSeveralInTransfersSubmitted) {
  EmulatedAdapter &adapter = plug();
  const Opened opened = open(u"A1B2C3D4", 50);
  Bytes packet;
  // Nothing has been sent, so the read has to time out, yet it starts the IN transfers. These must
  // still be waiting in the adapter after the read has returned.
  EXPECT_EQ(read(opened, packet).error, WIN32_ERROR_SEM_TIMEOUT);
  EXPECT_TRUE(eventually([&] { return adapter.waitingInTransfers() >= 4; }))
      << adapter.waitingInTransfers() << " IN transfers waiting";
}

TEST_F(LibusbPlatformTest, DrainsTheAdapterWhileNobodyReadsAndKeepsTheOrder) {
  EmulatedAdapter &adapter = plug();
  const Opened opened = open(u"A1B2C3D4", 50);
  Bytes packet;
  ASSERT_EQ(read(opened, packet).error, WIN32_ERROR_SEM_TIMEOUT); // starts the IN transfers
  adapter.withModel([](sim::AdapterModel &m) {
    for (uint8_t id = 0; id < 60; ++id) {
      const Bytes frame = frameWithId(id);
      sim::BusFrame bus{};
      std::copy(frame.begin(), frame.end(), bus.bytes);
      m.deliverFrame(bus);
    }
  });
  EXPECT_TRUE(eventually([&] {
    return adapter.withModel([](sim::AdapterModel &m) { return !m.hasInPacket(); });
  })) << "the FIFO is emptied without a single read";
  // Three 18-byte frames share a 54-byte packet, so 20 reads return all 60. The first packet must
  // carry ids 0, 1 and 2 at offsets 4, 22 and 40.
  for (uint8_t id = 0; id < 60; id += 3) {
    ASSERT_TRUE(read(opened, packet).ok);
    ASSERT_EQ(packet.size(), 54u);
    EXPECT_EQ(packet[4], id);
    EXPECT_EQ(packet[4 + 18], id + 1);
    EXPECT_EQ(packet[4 + 36], id + 2);
  }
}

TEST_F(LibusbPlatformTest, StopsTakingPacketsWhenItsQueueIsFullAndLosesNone) {
  EmulatedAdapter &adapter = plug();
  const Opened opened = open(u"A1B2C3D4", 50);
  Bytes packet;
  ASSERT_EQ(read(opened, packet).error, WIN32_ERROR_SEM_TIMEOUT); // starts the IN transfers
  // More packets than the queue holds, while transfers are still submitted as it fills.
  constexpr int PACKETS = 300;
  adapter.withModel([](sim::AdapterModel &m) {
    for (int number = 0; number < PACKETS * 3; ++number) {
      const Bytes frame = frameWithId(static_cast<uint8_t>(number));
      sim::BusFrame bus{};
      std::copy(frame.begin(), frame.end(), bus.bytes);
      bus.bytes[3] = static_cast<uint8_t>(number >> 8); // the number's high byte in the id
      m.deliverFrame(bus);
    }
  });
  // A packet left in the adapter proves little, since that is also true right after the frames go
  // in. With no IN transfer waiting either, the backend has stopped asking for more.
  EXPECT_TRUE(eventually([&] {
    return adapter.waitingInTransfers() == 0 &&
           adapter.withModel([](sim::AdapterModel &m) { return m.hasInPacket(); });
  })) << "a full queue leaves the rest in the adapter";
  // Checks the first frame of each packet. The last packet, 299, must start with frame 897, which
  // is 0x381 and so has 0x03 in byte 3 and 0x81 in byte 4. The low byte alone would repeat every
  // 256 frames and could hide a gap.
  for (int number = 0; number < PACKETS * 3; number += 3) {
    ASSERT_TRUE(read(opened, packet).ok) << "packet " << number / 3;
    ASSERT_EQ(packet.size(), 54u);
    ASSERT_EQ(packet[3] << 8 | packet[4], number) << "packet " << number / 3;
  }
}

TEST_F(LibusbPlatformTest, HandsOutThePartOfAPacketNotYetRead) {
  EmulatedAdapter &adapter = plug();
  const Opened opened = open(u"A1B2C3D4");
  Bytes packet(54);
  // Each byte equals its own offset, so a byte lost or repeated where the two reads meet shows up
  // in the comparison.
  for (size_t i = 0; i < packet.size(); ++i) {
    packet[i] = static_cast<uint8_t>(i);
  }
  adapter.withModel([&](sim::AdapterModel &m) { m.injectPacket(packet.data(), 54); });
  uint8_t buffer[64] = {};
  uint32_t count = 0;
  // Takes the first 20 of 54 bytes. The other 34 must be kept for the next read, not dropped with
  // the rest of the packet.
  ASSERT_TRUE(platform_.readPipe(opened.interface, IN_PIPE, buffer, 20, &count).ok);
  EXPECT_EQ(count, 20u);
  ASSERT_TRUE(platform_.readPipe(opened.interface, IN_PIPE, buffer + 20, 64, &count).ok);
  EXPECT_EQ(count, 34u);
  EXPECT_EQ(Bytes(buffer, buffer + 54), packet);
}

TEST_F(LibusbPlatformTest, ClearsAStalledPipeAndReportsARetryableError) {
  EmulatedAdapter &adapter = plug();
  const Opened opened = open(u"A1B2C3D4", 50);
  Bytes packet;
  ASSERT_FALSE(read(opened, packet).ok); // starts the IN transfers

  adapter.stallNextIn();
  // The stall hits a transfer that was already submitted, and the error reaches the caller through
  // the next read.
  EXPECT_EQ(read(opened, packet).error, WIN32_ERROR_GEN_FAILURE);
  const Bytes in = frameWithId(9);
  adapter.withModel([&](sim::AdapterModel &m) { m.injectPacket(in.data(), 18); });
  // Reads may still time out while the backend gets its IN transfers going again, so the test
  // repeats them until one returns the packet.
  EXPECT_TRUE(eventually([&] { return read(opened, packet).ok; }));
  EXPECT_EQ(packet, in);

  adapter.stallNextOut();
  const Bytes out = frameWithId(5);
  // The failed write must not be repeated behind the caller's back: the adapter ends up with this
  // frame exactly once, from the second call. That call succeeds although the test itself clears
  // nothing.
  EXPECT_EQ(write(opened, out).error, WIN32_ERROR_GEN_FAILURE);
  EXPECT_TRUE(write(opened, out).ok);
  EXPECT_EQ(adapter.outPackets(), (std::vector<Bytes>{out}));
  // One cleared halt for each pipe, in the order of the two stalls.
  EXPECT_EQ(adapter.clearedHalts(), (std::vector<uint8_t>{IN_PIPE, OUT_PIPE}));
}

TEST_F(LibusbPlatformTest, AWriteTheAdapterDoesNotTakeTimesOut) {
  EmulatedAdapter &adapter = plug();
  const Opened opened = open(u"A1B2C3D4", 200);
  adapter.holdOut(true);
  const auto started = Clock::now();
  EXPECT_EQ(write(opened, frameWithId(1)).error, WIN32_ERROR_SEM_TIMEOUT);
  // The time-out is 200 ms. The wide limit allows for a slow machine and still catches a write
  // that ignores its time-out.
  EXPECT_LT(Clock::now() - started, 3s);
  adapter.holdOut(false);
  // The pipe has to remain usable after a write was given up.
  EXPECT_TRUE(write(opened, frameWithId(2)).ok);
}

TEST_F(LibusbPlatformTest, RefusesAControlBufferShorterThanItsDataStage) {
  plug();
  const Opened opened = open(u"A1B2C3D4");
  uint8_t reply[4] = {};
  uint32_t count = 0;
  // 0xA1 is a class request to the interface with data coming back, here 4 bytes. The array does
  // have room for 4 and only the length passed below says 2, so a backend that went ahead would
  // fail the test without overrunning memory.
  const SetupPacket versions{0xA1, sim::REQUEST_GET_FIRMWARE_VERSION, 0, 0, 4};
  EXPECT_EQ(platform_.controlTransfer(opened.interface, versions, reply, 2, &count).error,
            WIN32_ERROR_INVALID_PARAMETER)
      << "a buffer shorter than wLength";
}

TEST_F(LibusbPlatformTest, TakesPipePoliciesForItsTwoPipesOnly) {
  plug();
  const Opened opened = open(u"A1B2C3D4");
  const uint32_t timeout = 500;
  struct Case {
    uint8_t pipe;
    uint32_t policy;
    uint32_t length;
    const void *value;
    bool ok;
  };
  // The first row is a valid call that needs no value. The others each carry one mistake: a length
  // of 2 for a 32-bit time-out, a null value, a pipe the adapter lacks, and an unknown policy.
  const Case cases[] = {
      {OUT_PIPE, PIPE_POLICY_RAW_IO, 0, nullptr, true},
      {IN_PIPE, PIPE_POLICY_TRANSFER_TIMEOUT, 2, &timeout, false},
      {IN_PIPE, PIPE_POLICY_TRANSFER_TIMEOUT, 4, nullptr, false},
      {0x02, PIPE_POLICY_RAW_IO, 0, nullptr, false},
      {IN_PIPE, 0x55, 0, nullptr, false},
  };
  for (const Case &c : cases) {
    const UsbResult result =
        platform_.setPipePolicy(opened.interface, c.pipe, c.policy, c.length, c.value);
    EXPECT_EQ(result.ok, c.ok) << "pipe " << int{c.pipe} << " policy " << c.policy;
    if (!c.ok) {
      EXPECT_EQ(result.error, WIN32_ERROR_INVALID_PARAMETER);
    }
  }
  uint8_t buffer[64];
  EXPECT_EQ(platform_.readPipe(opened.interface, OUT_PIPE, buffer, 64, nullptr).error,
            WIN32_ERROR_INVALID_PARAMETER);
}

TEST_F(LibusbPlatformTest, TheEventThreadEndsWithTheLastDevice) {
  AdapterOptions other;
  other.shape.serial = u"ABCDEF01";
  plug();
  plug(other);
  listed();
  // Counted after plugging and listing, so threads started by those steps belong to the baseline.
  // The adapters stay plugged until TearDown, which leaves the backend's own threads as the
  // difference.
  const int before = platform::processThreadCount();
  ASSERT_GT(before, 0);
  const Opened one = open(u"A1B2C3D4", 20);
  const Opened two = open(u"ABCDEF01", 20);
  Bytes packet;
  (void)read(one, packet);
  (void)read(two, packet);
  EXPECT_GT(platform::processThreadCount(), before);
  // Released here and not left to TearDown, because the check below needs the last device closed.
  // The thread may take a moment to finish, hence the wait.
  releaseAll();
  EXPECT_TRUE(eventually([&] { return platform::processThreadCount() == before; }));
}

} // namespace
} // namespace canalusb::umockdev_test
