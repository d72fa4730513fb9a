// The simulated platform behind the UsbPlatform seam: listing, handles, transfers, time-outs,
// unplug, the bus and its bit-rate rule, and the control calls.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform_helpers.h"

namespace canalusb::sim {
namespace {

using testing::frameId;
using testing::frameTimestamp;
using testing::listPaths;
using testing::makeFrame;
using testing::OpenAdapter;
using testing::pathOf;

using Clock = std::chrono::steady_clock;

// Drives the simulated USB platform through its public calls: listing paths, opening files and
// interfaces, control and bulk transfers, unplugging, and the controls that script trouble. Most
// tests open adapters by serial, start them with a bit timing, write frames on one handle and read
// packets on another, while withAdapterModel looks straight at the model behind a serial. The
// environment test builds platforms of its own, because the adapter set is fixed at the first
// listing. Read time-outs double as proof that nothing arrived, so they are short where silence is
// expected and long where a packet must come.
class SimPlatformTest : public testing::SimPlatformFixture {};

// Ends each expected path. The listing tests compare whole strings, so it must match the
// platform's text character for character.
const std::string GUID = "{fd361109-858d-4f6f-81ee-aab5d6cbf06b}";

// ---- listing and the environment ----

TEST_F(SimPlatformTest, ListsOnePathPerPluggedAdapterInOrder) {
  // The text holds serial:id pairs separated by commas. The listing follows their order, and
  // unplugging the first must leave the second one's path unchanged.
  ASSERT_EQ(platform.reset("A1B2C3D4:7,ABCDEF01:8"), 0);
  EXPECT_EQ(listPaths(platform),
            (std::vector<std::string>{"\\\\?\\usb#vid_1209&pid_0001#A1B2C3D4#" + GUID,
                                      "\\\\?\\usb#vid_1209&pid_0001#ABCDEF01#" + GUID}));
  ASSERT_EQ(platform.unplug("A1B2C3D4"), 0);
  EXPECT_EQ(listPaths(platform),
            (std::vector<std::string>{"\\\\?\\usb#vid_1209&pid_0001#ABCDEF01#" + GUID}));
  ASSERT_EQ(platform.unplug("ABCDEF01"), 0);
  EXPECT_TRUE(listPaths(platform).empty());
}

// Sets CANALUSB_SIM, or removes it for null.
void setAdapterVariable(const char *value) {
#if defined(_WIN32)
  (void)_putenv_s("CANALUSB_SIM", value == nullptr ? "" : value); // "" removes it
#else
  // Unset and empty are separate cases in the table below, and POSIX keeps them apart, so null
  // must remove the variable rather than set it to "".
  if (value == nullptr) {
    unsetenv("CANALUSB_SIM");
  } else {
    // The final 1 overwrites an existing value; with 0, each later case would silently run with
    // the text of an earlier one.
    setenv("CANALUSB_SIM", value, 1);
  }
#endif
}

// Remembers the variable when built and puts it back when destroyed, so a test can change it
// freely and later tests in the process still see the old value, even if an ASSERT returns early.
// A variable that was unset is held as an empty optional and is unset again, not set to "".
class EnvironmentGuard {
public:
  EnvironmentGuard() {
    const char *value = std::getenv("CANALUSB_SIM");
    if (value != nullptr) {
      // Copied into a string at once, since the buffer getenv points to may change or vanish with
      // the next setenv.
      saved_ = value;
    }
  }
  ~EnvironmentGuard() { setAdapterVariable(saved_ ? saved_->c_str() : nullptr); }

private:
  std::optional<std::string> saved_;
};

// Builds the complete path expected for one serial, so that the cases can name adapters by serial
// alone.
std::string pathText(const std::string &serial) {
  return "\\\\?\\usb#vid_1209&pid_0001#" + serial + "#" + GUID;
}

// Unset and empty both give the two default adapters, while malformed text gives none at all: in
// "A1B2C3D4:7," the valid first entry is dropped along with the empty one after the comma.
TEST(SimPlatformEnvironmentTest, AdaptersComeFromTheEnvironmentWhenFirstListed) {
  const EnvironmentGuard guard;
  const struct {
    const char *value; // null: unset
    std::vector<std::string> expected;
  } cases[] = {
      {nullptr, {pathText("SIM00001"), pathText("SIM00002")}},
      {"", {pathText("SIM00001"), pathText("SIM00002")}},
      {"A1B2C3D4:7,ABCDEF01:65535", {pathText("A1B2C3D4"), pathText("ABCDEF01")}},
      {"A1B2C3D4", {}},
      {"A1B2C3D4:7,", {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    setAdapterVariable(c.value);
    // A new platform for each case, because one that has listed its adapters no longer looks at
    // the variable.
    SimPlatform platform;
    EXPECT_EQ(listPaths(platform), c.expected);
  }

  setAdapterVariable("A1B2C3D4:7");
  SimPlatform platform;
  ASSERT_EQ(listPaths(platform).size(), 1u);
  // The variable now names two adapters, yet the next listing must still show one. That is why it
  // has to be set before a platform is first used.
  setAdapterVariable("A1B2C3D4:7,ABCDEF01:8");
  EXPECT_EQ(listPaths(platform).size(), 1u) << "read once, when first needed";
  // The number after the colon in the text ends up as the model's deviceId, here 7.
  uint32_t id = 0;
  EXPECT_TRUE(
      platform.withAdapterModel("A1B2C3D4", [&](AdapterModel &m) { id = m.config().deviceId; }));
  EXPECT_EQ(id, 7u);
}

// ---- files, handles and control transfers ----

TEST_F(SimPlatformTest, DeviceFilesOpenByPathAndExclusively) {
  DeviceFileHandle file = nullptr;
  EXPECT_EQ(platform.openDeviceFile(pathOf("FFFF0006").c_str(), &file).error,
            WIN32_ERROR_FILE_NOT_FOUND);
  // Two levels of exclusivity, with an error for each: a second open of the same path is denied
  // access, and a second initialize on the same file reports busy.
  const OpenAdapter a = open("AAAA0001");
  EXPECT_EQ(platform.openDeviceFile(pathOf("AAAA0001").c_str(), &file).error,
            WIN32_ERROR_ACCESS_DENIED);
  InterfaceHandle second = nullptr;
  EXPECT_EQ(platform.initialize(a.file, &second).error, WIN32_ERROR_BUSY);

  // The interface goes first, then the file. Freeing the interface alone would leave the file open
  // and the path still denied.
  platform.free(a.handle);
  platform.closeDeviceFile(a.file);
  const OpenAdapter again = open("AAAA0001");
  EXPECT_NE(again.handle, a.handle) << "a new handle, never the freed one";
}

TEST_F(SimPlatformTest, SameSerialTwiceOpensTheFirstFreeAdapter) {
  // Both adapters share one path, so only the order of opening can tell them apart. The first open
  // takes id 1, and the second must skip the adapter in use and reach id 2.
  ASSERT_EQ(platform.reset("DUPLICAT:1,DUPLICAT:2"), 0);
  const OpenAdapter first = open("DUPLICAT");
  const OpenAdapter second = open("DUPLICAT");
  std::vector<uint8_t> ids[2];
  for (int k = 0; k < 2; ++k) {
    ids[k].assign(4, 0);
    // Asks for the four bytes of the device id; small ids such as 1 and 2 show in the last byte,
    // index 3.
    const SetupPacket setup{REQUEST_TYPE_IN, REQUEST_GET_DEVICE_ID, 0, 0, 4};
    ASSERT_TRUE(platform
                    .controlTransfer(k == 0 ? first.handle : second.handle, setup, ids[k].data(), 4,
                                     nullptr)
                    .ok);
  }
  EXPECT_EQ(ids[0][3], 1);
  EXPECT_EQ(ids[1][3], 2);
}

TEST_F(SimPlatformTest, ControlTransfersReachTheModel) {
  const OpenAdapter a = open("AAAA0001");
  uint8_t reply[4] = {};
  uint32_t moved = 0;
  const SetupPacket deviceId{REQUEST_TYPE_IN, REQUEST_GET_DEVICE_ID, 0, 0, 4};
  ASSERT_TRUE(platform.controlTransfer(a.handle, deviceId, reply, 4, &moved).ok);
  EXPECT_EQ(moved, 4u);
  EXPECT_EQ(reply[3], 1);

  // A request the model does not serve makes the transfer itself fail with a general failure,
  // unlike a refused command, which completes and carries a result code.
  const SetupPacket unknown{REQUEST_TYPE_IN, 0x30, 0, 0, 4};
  const UsbResult stalled = platform.controlTransfer(a.handle, unknown, reply, 4, &moved);
  EXPECT_FALSE(stalled.ok);
  EXPECT_EQ(stalled.error, WIN32_ERROR_GEN_FAILURE);

  // Starting needs a configuration first, so a freshly opened adapter answers with the wrong-state
  // result.
  EXPECT_EQ(command(a.handle, REQUEST_START), RESULT_WRONG_STATE);
  // setResult forces the answer to one request of one adapter. After it is set back to 0 the same
  // block is accepted, and an unknown or null serial gives -1.
  ASSERT_EQ(platform.setResult("AAAA0001", REQUEST_CONFIGURE, 0x55), 0);
  EXPECT_EQ(command(a.handle, REQUEST_CONFIGURE, testing::configureBlock()), 0x55);
  ASSERT_EQ(platform.setResult("AAAA0001", REQUEST_CONFIGURE, 0), 0);
  EXPECT_EQ(command(a.handle, REQUEST_CONFIGURE, testing::configureBlock()), 0);
  EXPECT_EQ(platform.setResult("FFFF0006", REQUEST_CONFIGURE, 1), -1);
  EXPECT_EQ(platform.setResult(nullptr, REQUEST_CONFIGURE, 1), -1);
}

TEST_F(SimPlatformTest, UnknownAndClosedHandlesAreRefused) {
  const OpenAdapter a = open("AAAA0001");
  const OpenAdapter freed = open("BBBB0002");
  platform.free(freed.handle);
  const OpenAdapter closedFile = open("CCCC0003");
  platform.closeDeviceFile(closedFile.file); // frees its interface too

  // Invented values stand beside handles that once worked. The first kind would crash a lookup
  // that dereferenced them, the second would slip through one that kept released entries, and the
  // last is a live file handle used where an interface handle belongs.
  const InterfaceHandle bad[] = {nullptr,
                                 reinterpret_cast<InterfaceHandle>(uintptr_t{0x12345}),
                                 reinterpret_cast<InterfaceHandle>(~uintptr_t{0}),
                                 freed.handle,
                                 closedFile.handle,
                                 a.file};
  for (const InterfaceHandle handle : bad) {
    SCOPED_TRACE(reinterpret_cast<uintptr_t>(handle));
    uint8_t buffer[64] = {};
    // Starts at 99 so that the check for 0 proves the refused transfer wrote the count instead of
    // leaving it alone.
    uint32_t moved = 99;
    const uint32_t timeout = 10;
    const SetupPacket setup{REQUEST_TYPE_IN, REQUEST_GET_DEVICE_ID, 0, 0, 4};
    EXPECT_EQ(platform.controlTransfer(handle, setup, buffer, 4, &moved).error,
              WIN32_ERROR_INVALID_HANDLE);
    EXPECT_EQ(moved, 0u);
    EXPECT_EQ(platform.setPipePolicy(handle, 0x81, PIPE_POLICY_TRANSFER_TIMEOUT, 4, &timeout).error,
              WIN32_ERROR_INVALID_HANDLE);
    EXPECT_EQ(platform.readPipe(handle, 0x81, buffer, 64, &moved).error,
              WIN32_ERROR_INVALID_HANDLE);
    EXPECT_EQ(platform.writePipe(handle, 0x01, buffer, 18, &moved).error,
              WIN32_ERROR_INVALID_HANDLE);
    // For the two handles already gone this is a second free, and for a.file one of the wrong
    // kind. Neither may disturb the open adapter, which the last check of the test confirms.
    platform.free(handle); // ignored
  }
  InterfaceHandle out = nullptr;
  EXPECT_EQ(platform.initialize(a.handle, &out).error, WIN32_ERROR_INVALID_HANDLE)
      << "an interface handle is not a file";
  platform.closeDeviceFile(a.handle); // ignored
  EXPECT_EQ(command(a.handle, REQUEST_STOP), 0) << "the open adapter is untouched";
}

TEST_F(SimPlatformTest, ResetIsRefusedWhileADeviceFileIsOpenOrTheTextIsMalformed) {
  EXPECT_EQ(platform.reset("bad"), -1);
  EXPECT_EQ(listPaths(platform).size(), 5u) << "a refused reset changes nothing";
  const OpenAdapter a = open("AAAA0001");
  // Only the interface is released here. It is the device file that holds off a reset, so the next
  // call must still fail.
  platform.free(a.handle);
  EXPECT_EQ(platform.reset(nullptr), -1) << "the file is still open";
  platform.closeDeviceFile(a.file);
  // With nothing open, null is accepted and brings the two default serials in place of the
  // fixture's five.
  EXPECT_EQ(platform.reset(nullptr), 0);
  EXPECT_EQ(listPaths(platform),
            (std::vector<std::string>{pathText("SIM00001"), pathText("SIM00002")}));
}

TEST_F(SimPlatformTest, ResetPowersAdaptersUpFresh) {
  const OpenAdapter a = open("AAAA0001");
  start(a.handle);
  ASSERT_EQ(platform.unplug("BBBB0002"), 0);
  // Both must be released before the reset, which is refused while a device file is open.
  platform.free(a.handle);
  platform.closeDeviceFile(a.file);
  ASSERT_EQ(platform.reset(ADAPTERS), 0);
  EXPECT_EQ(listPaths(platform).size(), 5u) << "the unplugged adapter is back";
  // Begins at a value other than the expected state, so the comparison depends on the callback
  // having stored one.
  uint8_t state = 0xFF;
  ASSERT_TRUE(platform.withAdapterModel("AAAA0001", [&](AdapterModel &m) { state = m.state(); }));
  EXPECT_EQ(state, STATE_UNCONFIGURED);
}

// ---- bulk transfers ----

TEST_F(SimPlatformTest, ReadWaitsHalfASecondUntilAPipeTimeOutIsSet) {
  const OpenAdapter a = open("AAAA0001");
  std::vector<uint8_t> packet;
  // No time-out has been set on this handle, so the read runs into the default of 500 ms. The
  // bound of 450 leaves room for coarse timers, and there is no upper bound because a busy machine
  // may wake the thread late.
  const auto began = Clock::now();
  EXPECT_EQ(read(a.handle, packet).error, WIN32_ERROR_SEM_TIMEOUT);
  EXPECT_GE(Clock::now() - began, std::chrono::milliseconds(450));
}

TEST_F(SimPlatformTest, RefusesMalformedPipePolicies) {
  const OpenAdapter a = open("AAAA0001");
  const uint32_t raw = 0;
  // The time-out is a 32-bit value, so a length of 2 is refused instead of being read in part.
  EXPECT_EQ(platform.setPipePolicy(a.handle, 0x81, PIPE_POLICY_TRANSFER_TIMEOUT, 2, &raw).error,
            WIN32_ERROR_INVALID_PARAMETER);
  // A raw I/O policy with length 0 and no value is malformed as well.
  EXPECT_EQ(platform.setPipePolicy(a.handle, 0x02, PIPE_POLICY_RAW_IO, 0, nullptr).error,
            WIN32_ERROR_INVALID_PARAMETER);
}

TEST_F(SimPlatformTest, AnUnpluggedAdapterTakesNoInjectionAndUnplugsOnlyOnce) {
  ASSERT_EQ(platform.unplug("AAAA0001"), 0);
  // An unplugged serial is still known to the platform: injecting fails with -1, but a second
  // unplug returns 0, whereas a serial that never existed gives -1.
  const uint8_t raw[1] = {};
  EXPECT_EQ(platform.inject("AAAA0001", raw, 1), -1);
  EXPECT_EQ(platform.unplug("AAAA0001"), 0) << "unplugging twice is harmless";
  EXPECT_EQ(platform.unplug("FFFF0006"), -1);
}

TEST_F(SimPlatformTest, FreeEndsAPendingRead) {
  const OpenAdapter a = open("AAAA0001");
  // A time-out of 0 means waiting without limit, so nothing but the free can end this read.
  setReadTimeout(a.handle, 0);
  std::atomic<uint32_t> error{0};
  std::thread reader([&] {
    std::vector<uint8_t> packet;
    error = read(a.handle, packet).error;
  });
  // Gives the reader time to block inside the read. If the free came first, the read would be
  // refused with the same error, and the test would pass without covering a pending read.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  platform.free(a.handle);
  // The join must come before the check, and before the locals the thread refers to go out of
  // scope.
  reader.join();
  EXPECT_EQ(error.load(), WIN32_ERROR_INVALID_HANDLE);
}

TEST_F(SimPlatformTest, InjectedPacketsArriveWholeAndInOrderWithBusFrames) {
  const OpenAdapter a = open("AAAA0001");
  const OpenAdapter b = open("BBBB0002");
  start(a.handle);
  start(b.handle);
  setReadTimeout(a.handle, 2000);
  const std::vector<uint8_t> raw = {9, 8, 7, 6, 5};
  // The two frames of one write arrive as one packet of 2 x 18 = 36 bytes. The injected bytes must
  // neither join it nor the frame after them, so the reads give 36, 5 and 18 bytes.
  ASSERT_TRUE(write(b.handle, {makeFrame(1), makeFrame(2)}).ok);
  ASSERT_EQ(platform.inject("AAAA0001", raw.data(), 5), 0);
  ASSERT_TRUE(write(b.handle, {makeFrame(3)}).ok);

  std::vector<uint8_t> packet;
  ASSERT_TRUE(read(a.handle, packet).ok);
  ASSERT_EQ(packet.size(), 36u);
  EXPECT_EQ(frameId(packet.data() + 18), 2u);
  ASSERT_TRUE(read(a.handle, packet).ok);
  EXPECT_EQ(packet, raw);
  ASSERT_TRUE(read(a.handle, packet).ok);
  ASSERT_EQ(packet.size(), 18u);
  EXPECT_EQ(frameId(packet.data()), 3u);

  // 64 bytes is the most one packet can hold, so 65 is refused with -1.
  const std::vector<uint8_t> tooLong(65);
  EXPECT_EQ(platform.inject("AAAA0001", tooLong.data(), 65), -1);
  EXPECT_EQ(platform.inject("FFFF0006", raw.data(), 5), -1);
  EXPECT_EQ(platform.inject(nullptr, raw.data(), 5), -1);
  const std::vector<uint8_t> full(64);
  int result = 0;
  uint32_t injected = 0;
  // Nobody reads any more, so the packets pile up until the queue is full. That has its own
  // result, -2, apart from the -1 for bad arguments.
  while ((result = platform.inject("AAAA0001", full.data(), 64)) == 0) {
    ++injected;
  }
  EXPECT_EQ(result, -2);
  // A slot holds one 18-byte frame: 64 / 18 is about 3.6, rounded up to 4.
  EXPECT_EQ(injected, IN_FIFO_FRAMES / 4) << "a 64-byte packet takes four frame slots";
  // Three is the number of bus frames received, 1, 2 and 3; neither the five raw bytes nor the
  // packets that filled the queue are added.
  uint32_t receiveFrames = 99;
  ASSERT_TRUE(platform.withAdapterModel(
      "AAAA0001", [&](AdapterModel &m) { receiveFrames = m.statistics().receiveFrames; }));
  EXPECT_EQ(receiveFrames, 3u) << "injected packets count nowhere";
}

// One sender and a set of receivers: frames reach the started ones at the sender's bit rate.
TEST_F(SimPlatformTest, BusDeliversToOtherStartedAdaptersWithTheSameBitRate) {
  // One receiver's bit timing and whether the frame should reach it. The clocks per bit are
  // prescaler x (1 + tseg1 + tseg2): 5 x (1 + 14 + 5) = 100 and 10 x (1 + 7 + 2) = 100 match,
  // while 10 x 20 = 200 is half the rate. Different segments alone do not prevent reception.
  struct Receiver {
    const char *serial;
    uint8_t tseg1, tseg2;
    uint16_t prescaler;
    bool started;
    bool receives;
  };
  const Receiver receivers[] = {
      {"BBBB0002", 14, 5, 5, true, true},   // 5 x 20 quanta, like the sender
      {"CCCC0003", 7, 2, 10, true, true},   // 10 x 10 quanta: the same bit rate
      {"DDDD0004", 14, 5, 10, true, false}, // half the rate
      {"EEEE0005", 14, 5, 5, false, false}, // configured, not started
  };
  const OpenAdapter sender = open("AAAA0001");
  start(sender.handle);
  setReadTimeout(sender.handle, 30);
  std::vector<InterfaceHandle> handles;
  for (const Receiver &r : receivers) {
    const OpenAdapter adapter = open(r.serial);
    handles.push_back(adapter.handle);
    // A receiver that should stay silent costs the test only 30 ms, while one that must receive
    // gets ample time on a slow machine.
    setReadTimeout(adapter.handle, r.receives ? 2000 : 30);
    if (r.started) {
      start(adapter.handle, r.tseg1, r.tseg2, r.prescaler);
    } else {
      // The same bit rate as the sender but no start request, so only the missing start can
      // explain its silence.
      ASSERT_EQ(command(adapter.handle, REQUEST_CONFIGURE,
                        testing::configureBlock(r.tseg1, r.tseg2, r.prescaler)),
                0);
    }
  }

  // Values chosen to show what is altered on the way: the id has its top bit set and arrives
  // whole, the length byte 12 arrives as sent, and of the flags 0xFF only the lowest two survive,
  // giving 3.
  BusFrame frame = makeFrame(0x92345678u, 12, 0xFF);
  frame.bytes[17] = 0x77; // the sender's timestamp does not travel
  ASSERT_TRUE(write(sender.handle, {frame}).ok);

  for (size_t i = 0; i < std::size(receivers); ++i) {
    SCOPED_TRACE(receivers[i].serial);
    std::vector<uint8_t> packet;
    const UsbResult got = read(handles[i], packet);
    if (!receivers[i].receives) {
      EXPECT_EQ(got.error, WIN32_ERROR_SEM_TIMEOUT);
      continue;
    }
    ASSERT_TRUE(got.ok);
    ASSERT_EQ(packet.size(), 18u);
    EXPECT_EQ(packet[0], 3) << "the two flag bits";
    EXPECT_EQ(frameId(packet.data()), 0x92345678u);
    EXPECT_EQ(std::vector<uint8_t>(packet.begin() + 5, packet.begin() + 14),
              std::vector<uint8_t>(frame.bytes + 5, frame.bytes + 14))
        << "length byte and all eight data bytes";
    // Read after the packet has arrived, so it is an upper limit for a timestamp taken from the
    // receiver's own clock.
    uint32_t clock = 0;
    ASSERT_TRUE(platform.withAdapterModel(
        receivers[i].serial, [&](AdapterModel &m) { clock = m.microsSincePowerUp(); }));
    EXPECT_LE(frameTimestamp(packet.data()), clock) << "the receiver's clock";
  }
  std::vector<uint8_t> packet;
  EXPECT_EQ(read(sender.handle, packet).error, WIN32_ERROR_SEM_TIMEOUT) << "never to the sender";

  // The length byte said 12, but receiveData grows by 8, the data bytes a frame really carries.
  // The adapter at the wrong bit rate counts nothing.
  const struct {
    const char *serial;
    uint32_t transmitFrames, receiveFrames, receiveData;
  } counts[] = {{"AAAA0001", 1, 0, 0}, {"BBBB0002", 0, 1, 8}, {"DDDD0004", 0, 0, 0}};
  for (const auto &c : counts) {
    AdapterStatistics stats;
    ASSERT_TRUE(
        platform.withAdapterModel(c.serial, [&](AdapterModel &m) { stats = m.statistics(); }));
    EXPECT_EQ(stats.transmitFrames, c.transmitFrames) << c.serial;
    EXPECT_EQ(stats.receiveFrames, c.receiveFrames) << c.serial;
    EXPECT_EQ(stats.receiveData, c.receiveData) << c.serial;
  }
}

// Two adapters sending to each other at full speed, each drained by its own reader: no frame
// is lost or duplicated, and nothing deadlocks (the sanitizer builds watch for races).
TEST_F(SimPlatformTest, TwoAdaptersExchangeFramesConcurrently) {
  // Each side sends 20000 packets of three frames, 60000 in total.
  constexpr uint32_t PACKETS = 20000;
  const OpenAdapter a = open("AAAA0001");
  const OpenAdapter b = open("BBBB0002");
  start(a.handle);
  start(b.handle);
  const InterfaceHandle handles[2] = {a.handle, b.handle};
  std::atomic<uint32_t> received[2] = {0, 0};
  std::atomic<bool> badOrder{false};
  std::vector<std::thread> threads;
  for (int side = 0; side < 2; ++side) {
    threads.emplace_back([&, side] {
      for (uint32_t k = 0; k < PACKETS; ++k) {
        // Packet k carries ids 3k to 3k + 2, so a side's ids run from 0 without a gap and the
        // other reader can detect loss, repetition and disorder with a single counter.
        const BusFrame f = makeFrame(3 * k), g = makeFrame(3 * k + 1), h = makeFrame(3 * k + 2);
        ASSERT_TRUE(write(handles[side], {f, g, h}).ok);
      }
    });
    threads.emplace_back([&, side] {
      // If frames go missing, the read fails after two seconds and the thread returns, leaving a
      // short count for the checks at the end instead of a hang.
      setReadTimeout(handles[side], 2000);
      uint32_t expected = 0;
      while (expected < 3 * PACKETS) {
        std::vector<uint8_t> packet;
        if (!read(handles[side], packet).ok) {
          return;
        }
        // Walks the packet frame by frame and counts frames, not packets, so the result does not
        // depend on how they were grouped.
        for (size_t at = 0; at < packet.size(); at += FRAME_BYTES) {
          badOrder = badOrder || frameId(packet.data() + at) != expected;
          ++expected;
        }
        received[side] = expected;
      }
    });
  }
  for (std::thread &t : threads) {
    t.join();
  }
  EXPECT_EQ(received[0].load(), 3 * PACKETS);
  EXPECT_EQ(received[1].load(), 3 * PACKETS);
  EXPECT_FALSE(badOrder.load());
}

} // namespace
} // namespace canalusb::sim

namespace canalusb::sim {
namespace {

using testing::makeFrame;
using testing::OpenAdapter;

// Uses the same fixture under a separate name for the calls that script trouble: replugging, error
// counters and phantom nodes.
class SimPlatformControlsTest : public testing::SimPlatformFixture {
protected:
};

TEST_F(SimPlatformControlsTest, ReplugBringsAnUnpluggedAdapterBackFresh) {
  const OpenAdapter old = open("AAAA0001");
  const OpenAdapter b = open("BBBB0002");
  start(old.handle);
  start(b.handle);
  // Forced before the unplug so that the accepted stop further down can prove that replugging
  // clears it.
  ASSERT_EQ(platform.setResult("AAAA0001", REQUEST_STOP, RESULT_WRONG_STATE), 0);
  EXPECT_EQ(platform.replug("AAAA0001"), -1) << "not unplugged";
  EXPECT_EQ(platform.replug("FFFF0006"), -1) << "unknown";
  EXPECT_EQ(platform.replug(nullptr), -1);
  ASSERT_EQ(platform.unplug("AAAA0001"), 0);
  EXPECT_EQ(testing::listPaths(platform).size(), 4u);

  ASSERT_EQ(platform.replug("AAAA0001"), 0);
  EXPECT_EQ(platform.replug("AAAA0001"), -1) << "plugged in already";
  EXPECT_EQ(testing::listPaths(platform).size(), 5u) << "listed again";
  // What was opened before the unplug stays dead.
  std::vector<uint8_t> packet;
  // The old handle was never freed, so it is still recognised and reports a bad command. A freed
  // one would report an invalid handle instead.
  EXPECT_EQ(read(old.handle, packet).error, WIN32_ERROR_BAD_COMMAND);
  EXPECT_EQ(write(old.handle, {makeFrame(1)}).error, WIN32_ERROR_BAD_COMMAND);
  uint8_t state = 0xEE;
  EXPECT_EQ(platform
                .controlTransfer(old.handle, {REQUEST_TYPE_IN, REQUEST_GET_STATE, 0, 0, 1}, &state,
                                 1, nullptr)
                .error,
            WIN32_ERROR_BAD_COMMAND);
  const uint32_t ms = 10;
  EXPECT_EQ(platform.setPipePolicy(old.handle, 0x81, PIPE_POLICY_TRANSFER_TIMEOUT, 4, &ms).error,
            WIN32_ERROR_BAD_COMMAND);

  // A new open works, on an adapter powered up fresh.
  const OpenAdapter fresh = open("AAAA0001");
  // Opening succeeds although the old file was not closed: a file from before the unplug no longer
  // blocks the adapter.
  ASSERT_NE(fresh.handle, nullptr);
  EXPECT_EQ(statusWord(fresh.handle), STATE_UNCONFIGURED);
  start(fresh.handle);
  EXPECT_EQ(command(fresh.handle, REQUEST_STOP), RESULT_OK) << "forced results cleared";
  start(fresh.handle);
  ASSERT_TRUE(write(fresh.handle, {makeFrame(0x77)}).ok);
  setReadTimeout(b.handle, 2000);
  // B stayed started throughout. Had the write on the dead handle reached the bus, B would read id
  // 1 here before 0x77.
  ASSERT_TRUE(read(b.handle, packet).ok);
  ASSERT_EQ(packet.size(), FRAME_BYTES);
  EXPECT_EQ(testing::frameId(packet.data()), 0x77u);
}

// Without bus timing the counters change only when set; the state bits and bus off follow.
TEST_F(SimPlatformControlsTest, ErrorCountersSetTheStateBitsAndBusOffSilences) {
  const OpenAdapter a = open("AAAA0001");
  const OpenAdapter b = open("BBBB0002");
  start(a.handle);
  start(b.handle);
  // The expected bits change at 96 (warning), 128 (error passive) and 256 (bus off). Either
  // counter can cause the first two, and only the most severe bit is set: 127/128 shows error
  // passive without the warning.
  const struct {
    uint32_t transmit, receive, bits;
  } cases[] = {
      {0, 0, 0},
      {95, 95, 0},
      {96, 0, STATUS_BUS_WARNING},
      {0, 96, STATUS_BUS_WARNING},
      {127, 128, STATUS_ERROR_PASSIVE},
      {255, 0, STATUS_ERROR_PASSIVE},
      {256, 255, STATUS_BUS_OFF},
  };
  for (const auto &c : cases) {
    ASSERT_EQ(platform.setErrorCounters("AAAA0001", c.transmit, c.receive), 0);
    EXPECT_EQ(statusWord(a.handle), STATE_STARTED | c.bits) << c.transmit << "/" << c.receive;
    uint32_t transmit = 0;
    uint32_t receive = 0;
    ASSERT_EQ(platform.getErrorCounters("AAAA0001", &transmit, &receive), 0);
    EXPECT_EQ(transmit, c.transmit);
    EXPECT_EQ(receive, c.receive);
  }
  // The transmit counter may go up to 256, the bus-off value, but the receive counter only up to
  // 255.
  EXPECT_EQ(platform.setErrorCounters("AAAA0001", 257, 0), -1);
  EXPECT_EQ(platform.setErrorCounters("AAAA0001", 0, 256), -1);
  EXPECT_EQ(platform.setErrorCounters("FFFF0006", 0, 0), -1);
  EXPECT_EQ(platform.getErrorCounters("FFFF0006", nullptr, nullptr), -1);
  // Both output pointers may be null, so this call merely tells whether the serial is known.
  EXPECT_EQ(platform.getErrorCounters("AAAA0001", nullptr, nullptr), 0);

  // Bus off: A neither sends nor receives.
  ASSERT_TRUE(write(a.handle, {makeFrame(1)}).ok);
  ASSERT_TRUE(write(b.handle, {makeFrame(2)}).ok);
  setReadTimeout(a.handle, 20);
  setReadTimeout(b.handle, 20);
  std::vector<uint8_t> packet;
  EXPECT_EQ(read(b.handle, packet).error, WIN32_ERROR_SEM_TIMEOUT);
  EXPECT_EQ(read(a.handle, packet).error, WIN32_ERROR_SEM_TIMEOUT);
  // A stop followed by a start leaves bus off: the status word is plain started again, and the
  // next frame gets through.
  ASSERT_EQ(command(a.handle, REQUEST_STOP), 0);
  ASSERT_EQ(command(a.handle, REQUEST_START), 0);
  EXPECT_EQ(statusWord(a.handle), STATE_STARTED);
  ASSERT_TRUE(write(a.handle, {makeFrame(3)}).ok);
  EXPECT_TRUE(read(b.handle, packet).ok);

  ASSERT_EQ(platform.unplug("AAAA0001"), 0);
  EXPECT_EQ(platform.setErrorCounters("AAAA0001", 0, 0), -1) << "unplugged";
}

TEST_F(SimPlatformControlsTest, PhantomNodesNeedBusTiming) {
  // The fixture runs without bus timing, so a filled-in phantom is refused with -1 just like one
  // with only zeros.
  EXPECT_EQ(platform.setPhantom(0, 500000, 0, 0x100, 8, 100), -1);
  EXPECT_EQ(platform.setPhantom(0, 0, 0, 0, 0, 0), -1);
}

} // namespace
} // namespace canalusb::sim
