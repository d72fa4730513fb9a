// A SimPlatform fixture that opens adapters and speaks to them through the UsbPlatform seam.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "backends/sim/adapter_set.h"
#include "backends/sim/sim_platform.h"
#include "model_helpers.h"

namespace canalusb::sim::testing {

// The path is built from the serial and a fixed 0, so a test can name an adapter by its serial
// alone, without the number that follows the colon in ADAPTERS.
inline std::u16string pathOf(const std::string &serial) {
  return interfacePathFor(makeAdapterConfig(serial, 0));
}

// The interface list as UTF-8 paths, through the size/list round trip.
inline std::vector<std::string> listPaths(UsbPlatform &platform) {
  uint32_t length = 0;
  EXPECT_EQ(platform.getInterfaceListSize(&length), CR_SUCCESS_CODE);
  // The filler is not NUL, so the terminators found below were written by getInterfaceList and are
  // not left over from the allocation.
  std::u16string block(length, u'?');
  EXPECT_EQ(platform.getInterfaceList(block.data(), length), CR_SUCCESS_CODE);
  std::vector<std::string> paths;
  size_t at = 0;
  // Paths are NUL-terminated and an empty one ends the list. For "ab" and "c" the block is a b 0 c
  // 0 0: at goes 0, 3, 5, stops on the empty string, and 5 + 1 equals the size of 6.
  while (at < block.size() && block[at] != 0) {
    const size_t end = block.find(u'\0', at);
    paths.emplace_back(block.begin() + static_cast<std::ptrdiff_t>(at),
                       block.begin() + static_cast<std::ptrdiff_t>(end));
    at = end + 1;
  }
  EXPECT_EQ(at + 1, block.size()) << "the block ends with one empty string";
  return paths;
}

struct OpenAdapter {
  DeviceFileHandle file = nullptr;
  InterfaceHandle handle = nullptr;
};

// Each test gets its own platform. A derived fixture that overrides SetUp must still call this
// one, since open relies on the adapters that reset creates.
class SimPlatformFixture : public ::testing::Test {
protected:
  static constexpr const char *ADAPTERS = "AAAA0001:1,BBBB0002:2,CCCC0003:3,DDDD0004:4,EEEE0005:5";

  void SetUp() override { ASSERT_EQ(platform.reset(ADAPTERS), 0); }

  OpenAdapter open(const std::string &serial) {
    OpenAdapter adapter;
    const std::u16string path = pathOf(serial);
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and this method
    // returns one.
    EXPECT_TRUE(platform.openDeviceFile(path.c_str(), &adapter.file).ok) << serial;
    EXPECT_TRUE(platform.initialize(adapter.file, &adapter.handle).ok) << serial;
    opened.push_back(adapter);
    return adapter;
  }

  void TearDown() override {
    // The interface handle goes before the device file it was initialized from. Tests leave
    // handles from open to this loop, or they would be released twice.
    for (const OpenAdapter &adapter : opened) {
      platform.free(adapter.handle);
      platform.closeDeviceFile(adapter.file);
    }
  }

  // An OUT command and its read-back; the read-back's result byte, or 0xEE when it failed.
  uint8_t command(InterfaceHandle handle, uint8_t request, std::vector<uint8_t> data = {}) {
    const SetupPacket setup{REQUEST_TYPE_OUT, request, 0, 0, static_cast<uint16_t>(data.size())};
    const UsbResult sent =
        platform.controlTransfer(handle, setup, data.empty() ? nullptr : data.data(),
                                 static_cast<uint32_t>(data.size()), nullptr);
    // This covers the transfer only; whether the adapter accepted the command is told by the
    // result byte read back below, 0 for success.
    EXPECT_TRUE(sent.ok);
    uint8_t result = 0xEE;
    uint32_t moved = 0;
    const SetupPacket readBack{REQUEST_TYPE_IN, REQUEST_GET_LAST_RESULT, 0, 0, 1};
    EXPECT_TRUE(platform.controlTransfer(handle, readBack, &result, 1, &moved).ok);
    return result;
  }

  void start(InterfaceHandle handle, uint8_t tseg1 = 14, uint8_t tseg2 = 5,
             uint16_t prescaler = 5) {
    // Configuration has to come before the start. The defaults give 50 MHz / (5 x (1 + 14 + 5)) =
    // 500 kbit/s.
    ASSERT_EQ(command(handle, REQUEST_CONFIGURE, configureBlock(tseg1, tseg2, prescaler)), 0);
    ASSERT_EQ(command(handle, REQUEST_START), 0);
  }

  // The status word through the status query (0xEEEEEEEE when it fails).
  uint32_t statusWord(InterfaceHandle handle) {
    uint8_t reply[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    uint32_t moved = 0;
    EXPECT_TRUE(platform
                    .controlTransfer(handle, {REQUEST_TYPE_IN, REQUEST_GET_STATUS, 0, 0, 4}, reply,
                                     4, &moved)
                    .ok);
    // The word arrives high byte first: 00 00 00 02 reads as 2.
    return (uint32_t{reply[0]} << 24) | (uint32_t{reply[1]} << 16) | (uint32_t{reply[2]} << 8) |
           reply[3];
  }

  void setReadTimeout(InterfaceHandle handle, uint32_t ms) {
    ASSERT_TRUE(platform.setPipePolicy(handle, 0x81, PIPE_POLICY_TRANSFER_TIMEOUT, 4, &ms).ok);
  }

  UsbResult read(InterfaceHandle handle, std::vector<uint8_t> &packet) {
    // The buffer has room for a full 64-byte packet and is then cut to what arrived, so callers
    // can take packet.size() as the received length.
    packet.assign(64, 0);
    uint32_t moved = 0;
    const UsbResult result = platform.readPipe(handle, 0x81, packet.data(), 64, &moved);
    packet.resize(moved);
    return result;
  }

  UsbResult write(InterfaceHandle handle, const std::vector<BusFrame> &frames) {
    std::vector<uint8_t> packet;
    // Frames are packed without padding, three of 18 bytes making 54; the caller keeps the count
    // within one packet.
    for (const BusFrame &frame : frames) {
      packet.insert(packet.end(), frame.bytes, frame.bytes + FRAME_BYTES);
    }
    uint32_t moved = 0;
    return platform.writePipe(handle, 0x01, packet.data(), static_cast<uint32_t>(packet.size()),
                              &moved);
  }

  SimPlatform platform;
  std::vector<OpenAdapter> opened;
};

} // namespace canalusb::sim::testing
