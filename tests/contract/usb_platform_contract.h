// The promises of the UsbPlatform seam that discovery, the command layer and the workers rely
// on, as one typed test suite. Each backend's test program instantiates it with its
// ContractBackend:
//   INSTANTIATE_TYPED_TEST_SUITE_P(Sim, UsbPlatformContract, SimBackend);
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "contract_backend.h"
#include "interface_list.h"

namespace canalusb::contract {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Bit 7 of a USB endpoint address gives the direction: 0x81 is endpoint 1 towards the host, 0x01
// endpoint 1 towards the adapter.
inline constexpr uint8_t IN_PIPE = 0x81;
inline constexpr uint8_t OUT_PIPE = 0x01;
inline constexpr uint32_t MAX_PACKET_BYTES = 64;
inline constexpr uint32_t WIN32_ERROR_INSUFFICIENT_BUFFER = 122;
// Also used as the pause that gives a reader thread time to enter its read before the test acts.
inline constexpr uint32_t SHORT_TIMEOUT_MS = 50;
// So long that only the event under test ends a read.
inline constexpr uint32_t LONG_TIMEOUT_MS = 10000;
// What "at once" may take on a loaded machine, under a sanitizer or Wine.
inline constexpr auto PROMPTLY = milliseconds(LONG_TIMEOUT_MS / 2);

// A null handle beside a file that is set means the file opened but its interface did not
// initialise; releaseAll depends on that difference.
struct OpenAdapter {
  DeviceFileHandle file = nullptr;
  InterfaceHandle handle = nullptr;
};

// Converts A to Z only and leaves digits, braces and hyphens alone, which is enough for comparing
// GUID text whose letter case differs between backends.
inline std::u16string lowerCase(std::u16string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](char16_t c) { return c >= u'A' && c <= u'Z' ? c - u'A' + u'a' : c; });
  return text;
}

// Widens the ASCII text unit by unit, so it can be compared with pieces of a char16_t path.
inline std::u16string classGuidText() {
  const char *text = ADAPTER_CLASS_GUID_TEXT;
  return std::u16string(text, text + std::strlen(text));
}

template <class Backend> class UsbPlatformContract : public ::testing::Test {
protected:
  void SetUp() override { backend_.plugIn(); }
  // Runs after a failed ASSERT as well, so a test that stops early does not leave the adapter
  // open.
  void TearDown() override { releaseAll(); }

  UsbPlatform &platform() { return backend_.platform(); }

  // The listed path of the adapter, through the size/list round trip; empty when not listed.
  std::u16string adapterPath() {
    std::u16string block;
    EXPECT_EQ(testing::readInterfaceList(platform(), block), CR_SUCCESS_CODE);
    for (const std::u16string &path : testing::pathsOf(block)) {
      if (testing::serialOf(path) == ADAPTER_SERIAL) {
        return path;
      }
    }
    // Reached when no listed path carries the serial. Callers check for the empty string before
    // using it.
    return {};
  }

  // Opens the path and initialises its interface; whatever opened is released by TearDown.
  UsbResult tryOpen(const std::u16string &path, OpenAdapter &adapter) {
    // Clears what the caller passed in, so that a failed open cannot leave handles from an earlier
    // one behind.
    adapter = {};
    UsbResult result = platform().openDeviceFile(path.c_str(), &adapter.file);
    if (!result.ok) {
      adapter.file = nullptr;
      return result;
    }
    result = platform().initialize(adapter.file, &adapter.handle);
    if (!result.ok) {
      adapter.handle = nullptr;
    }
    // Recorded even when initialize failed, because the file is open by then and must be closed. A
    // failed openDeviceFile returned earlier and has nothing to release.
    opened_.push_back(adapter);
    return result;
  }

  // The adapter, open, with both pipe time-outs set.
  OpenAdapter open(uint32_t timeoutMs = LONG_TIMEOUT_MS) {
    // Uses EXPECT throughout, since gtest's ASSERT macros cannot be used in a function that
    // returns a value. After a failure the handle is null, which is why tests begin with ASSERT_NE
    // on it.
    OpenAdapter adapter;
    const std::u16string path = adapterPath();
    EXPECT_FALSE(path.empty()) << "the adapter is not listed";
    const UsbResult result = tryOpen(path, adapter);
    EXPECT_TRUE(result.ok) << "error " << result.error;
    if (result.ok) {
      for (const uint8_t pipe : {IN_PIPE, OUT_PIPE}) {
        EXPECT_TRUE(platform()
                        .setPipePolicy(adapter.handle, pipe, PIPE_POLICY_TRANSFER_TIMEOUT,
                                       sizeof timeoutMs, &timeoutMs)
                        .ok);
      }
    }
    return adapter;
  }

  void releaseAll() {
    // Goes backwards through the opened adapters and frees each interface before closing the file
    // it was made from.
    for (auto it = opened_.rbegin(); it != opened_.rend(); ++it) {
      if (it->handle != nullptr) {
        platform().free(it->handle);
      }
      platform().closeDeviceFile(it->file);
    }
    // Makes a second call harmless: a test may release by hand and TearDown then finds nothing
    // left to free twice.
    opened_.clear();
  }

  UsbResult read(const OpenAdapter &adapter, Bytes &packet) {
    uint8_t buffer[MAX_PACKET_BYTES] = {};
    uint32_t moved = 0;
    const UsbResult result =
        platform().readPipe(adapter.handle, IN_PIPE, buffer, sizeof buffer, &moved);
    // A failed read leaves the packet empty, whatever count or bytes the platform may have
    // written.
    packet.assign(buffer, buffer + (result.ok ? moved : 0));
    return result;
  }

  UsbResult write(const OpenAdapter &adapter, const Bytes &packet, uint32_t *moved = nullptr) {
    uint32_t count = 0;
    // The count always goes to a local variable, so the platform gets a valid pointer even when
    // the caller does not ask for the number.
    const UsbResult result = platform().writePipe(adapter.handle, OUT_PIPE, packet.data(),
                                                  static_cast<uint32_t>(packet.size()), &count);
    if (moved != nullptr) {
      *moved = count;
    }
    return result;
  }

  // A class request as the command layer makes it: without a data stage it passes neither a
  // buffer nor a count.
  UsbResult control(const OpenAdapter &adapter, uint8_t requestType, uint8_t request, Bytes &data,
                    uint32_t *moved = nullptr) {
    const auto length = static_cast<uint16_t>(data.size());
    // The two zeros are the request's value and index, the latter selecting interface 0. The same
    // length goes into the setup packet and into the transfer call.
    const SetupPacket setup{requestType, request, 0, 0, length};
    return platform().controlTransfer(adapter.handle, setup, length != 0 ? data.data() : nullptr,
                                      length, length != 0 ? moved : nullptr);
  }

  // The read-back's result byte; 0xEE when the read-back itself failed.
  uint8_t readBack(const OpenAdapter &adapter) {
    // Prefilled with a value other than 0, since 0 means "accepted" and an untouched buffer must
    // not pass for that.
    Bytes result(1, 0xEE);
    uint32_t moved = 0;
    const UsbResult answered = control(adapter, REQUEST_TYPE_IN, REQUEST_READ_BACK, result, &moved);
    EXPECT_TRUE(answered.ok) << "error " << answered.error;
    EXPECT_EQ(moved, 1u);
    return answered.ok ? result[0] : 0xEE;
  }

  Bytes deviceId(const OpenAdapter &adapter) {
    // The 0xEE filler differs from the expected reply, so bytes that were never written show up in
    // the comparison.
    Bytes reply(4, 0xEE);
    uint32_t moved = 0;
    EXPECT_TRUE(control(adapter, REQUEST_TYPE_IN, REQUEST_GET_DEVICE_ID, reply, &moved).ok);
    EXPECT_EQ(moved, 4u);
    return reply;
  }

  Backend backend_;
  std::vector<OpenAdapter> opened_;
};

// The device id 1 as four big-endian bytes: 0, 0, 0, 1.
inline const Bytes DEVICE_ID_REPLY = {0, 0, 0, ADAPTER_DEVICE_ID};

// Must stand directly in a test body: GTEST_SKIP returns from the function it is expanded in, so
// inside a helper it would leave the helper and let the test go on. It belongs after any setup the
// test needs and before the promise is exercised.
#define CONTRACT_EXCUSED(promise)                                                                  \
  if (const char *excuse = this->backend_.excuse(promise); excuse != nullptr)                      \
  GTEST_SKIP() << excuse

TYPED_TEST_SUITE_P(UsbPlatformContract);

// ---- the interface list ----

TYPED_TEST_P(UsbPlatformContract, ListsTheAdapterThroughTheSizeAndListRoundTrip) {
  UsbPlatform &platform = this->platform();
  uint32_t length = 0;
  ASSERT_EQ(platform.getInterfaceListSize(&length), CR_SUCCESS_CODE);
  // The smallest list with a path in it: one character, its terminator, and the empty string that
  // ends the list.
  ASSERT_GE(length, 3u);
  // Filled with 0xFFFF, so the zeros expected at the end must have been written by the platform.
  std::u16string block(length, u'\xFFFF');
  // One unit too few has to be refused, and the full length must still succeed afterwards.
  EXPECT_EQ(platform.getInterfaceList(block.data(), length - 1), CR_BUFFER_SMALL_CODE);
  ASSERT_EQ(platform.getInterfaceList(block.data(), length), CR_SUCCESS_CODE);
  EXPECT_EQ(block.substr(length - 2), std::u16string(2, u'\0'))
      << "the last path's terminator, then the empty string";

  const std::vector<std::u16string> paths = testing::pathsOf(block);
  ASSERT_EQ(paths.size(), 1u);
  // One path of n units needs n + 2: its own terminator and the list's final one. Together with
  // the single path above this fixes the size exactly.
  EXPECT_EQ(paths[0].size() + 2, length) << "the size counts every unit, terminators included";
  const std::vector<std::u16string> pieces = testing::piecesOf(paths[0]);
  ASSERT_GE(pieces.size(), 4u);
  EXPECT_EQ(pieces[testing::SERIAL_PIECE], ADAPTER_SERIAL);
  // Only the GUID is compared without regard to case; the serial has to match as it stands.
  EXPECT_EQ(lowerCase(pieces.back()), classGuidText());
}

TYPED_TEST_P(UsbPlatformContract, MapsTheListCodesToWin32Errors) {
  // The second argument is the fallback for codes without a mapping. Passing an error that neither
  // expectation names shows that these two codes are really mapped.
  EXPECT_EQ(this->platform().mapCrToWin32Error(CR_SUCCESS_CODE, WIN32_ERROR_INVALID_DATA),
            WIN32_ERROR_SUCCESS);
  EXPECT_EQ(this->platform().mapCrToWin32Error(CR_BUFFER_SMALL_CODE, WIN32_ERROR_INVALID_DATA),
            WIN32_ERROR_INSUFFICIENT_BUFFER);
}

// ---- device files and interfaces ----

TYPED_TEST_P(UsbPlatformContract, OpensInitialisesAndReleasesThePresentAdapter) {
  const OpenAdapter adapter = this->open();
  ASSERT_NE(adapter.handle, nullptr);
  EXPECT_NE(adapter.file, nullptr);
  EXPECT_EQ(this->deviceId(adapter), DEVICE_ID_REPLY);

  // Releases by hand so that the second open can prove the adapter was let go; otherwise that
  // would happen only in TearDown.
  this->releaseAll();
  const OpenAdapter again = this->open();
  ASSERT_NE(again.handle, nullptr) << "free and close let go of the adapter";
  EXPECT_EQ(this->deviceId(again), DEVICE_ID_REPLY);
}

TYPED_TEST_P(UsbPlatformContract, RefusesThePathOfNoAdapter) {
  CONTRACT_EXCUSED(Promise::RefusesPathsOfNoAdapter);
  // Takes the real path and changes the serial alone, so the refusal can only come from the
  // adapter being absent.
  const std::u16string path = testing::withSerial(this->adapterPath(), u"NOSUCH00");
  OpenAdapter adapter;
  const UsbResult result = this->tryOpen(path, adapter);
  EXPECT_FALSE(result.ok);
  // tryOpen returns the first failure of its two steps, so a backend may notice the missing
  // adapter at either one.
  EXPECT_EQ(result.error, WIN32_ERROR_FILE_NOT_FOUND) << "from the open or the initialisation";
}

// ---- control transfers ----

TYPED_TEST_P(UsbPlatformContract, ControlRequestsMoveTheirDataStageAndTheResultReadsBack) {
  const OpenAdapter adapter = this->open();
  ASSERT_NE(adapter.handle, nullptr);
  struct Case {
    const char *name;
    uint8_t requestType;
    uint8_t request;
    Bytes data;     // sent, or the buffer for the reply
    Bytes expected; // the data stage afterwards
  };
  const Bytes filter = {0x00, 0x00, 0x01, 0x23, 0x00, 0x00, 0x07, 0xFF};
  const Case cases[] = {
      {"no data stage", REQUEST_TYPE_OUT, REQUEST_STOP, {}, {}},
      {"out data stage", REQUEST_TYPE_OUT, REQUEST_FILTER11_TYPE0, filter, filter},
      {"in data stage", REQUEST_TYPE_IN, REQUEST_GET_DEVICE_ID, Bytes(4, 0xEE), DEVICE_ID_REPLY},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Works on a copy, because an IN request overwrites the buffer and the table is const.
    Bytes data = c.data;
    uint32_t moved = 99;
    const UsbResult result = this->control(adapter, c.requestType, c.request, data, &moved);
    ASSERT_TRUE(result.ok) << "error " << result.error;
    // Without a data stage control passes no count pointer, so moved keeps its 99 and there is
    // nothing to compare.
    if (!data.empty()) {
      EXPECT_EQ(moved, data.size());
    }
    EXPECT_EQ(data, c.expected);
    // Asked after each request, because the result it reports belongs to the request just made.
    EXPECT_EQ(this->readBack(adapter), 0) << "accepted";
  }
}

TYPED_TEST_P(UsbPlatformContract, AStalledRequestIsAGeneralFailureNotAVanishedAdapter) {
  const OpenAdapter adapter = this->open();
  ASSERT_NE(adapter.handle, nullptr);
  Bytes reply(4, 0);
  const UsbResult stalled = this->control(adapter, REQUEST_TYPE_IN, REQUEST_UNKNOWN, reply);
  EXPECT_FALSE(stalled.ok);
  // A stall has to be distinguishable from the bad-command error of an unplugged adapter: here the
  // handle stays usable, as the next request shows.
  EXPECT_EQ(stalled.error, WIN32_ERROR_GEN_FAILURE);
  EXPECT_EQ(this->deviceId(adapter), DEVICE_ID_REPLY) << "the next request is answered";
}

// ---- bulk transfers ----

TYPED_TEST_P(UsbPlatformContract, AcceptsThePipePoliciesTheWorkersSet) {
  const OpenAdapter adapter = this->open();
  ASSERT_NE(adapter.handle, nullptr);
  const uint32_t timeout = 500;
  for (const uint8_t pipe : {IN_PIPE, OUT_PIPE}) {
    EXPECT_TRUE(this->platform()
                    .setPipePolicy(adapter.handle, pipe, PIPE_POLICY_TRANSFER_TIMEOUT,
                                   sizeof timeout, &timeout)
                    .ok)
        << "pipe " << int{pipe};
  }
  // This policy is set without a value, so a length of 0 with a null pointer must be accepted.
  // Only the IN pipe gets it.
  EXPECT_TRUE(
      this->platform().setPipePolicy(adapter.handle, IN_PIPE, PIPE_POLICY_RAW_IO, 0, nullptr).ok);
}

TYPED_TEST_P(UsbPlatformContract, AcceptsBulkWritesOfOneTwoAndThreeFrames) {
  const OpenAdapter adapter = this->open();
  ASSERT_NE(adapter.handle, nullptr);
  const Bytes one = testing::bulkFrame(0, 0x101, {1});
  const Bytes two = testing::bulkFrame(1, 0x1ABCDEF2, {2, 2});
  const Bytes three = testing::bulkFrame(2, 0x303, {});
  const std::vector<Bytes> packets = {testing::bulkPacket({one}), testing::bulkPacket({one, two}),
                                      testing::bulkPacket({one, two, three})};
  for (const Bytes &packet : packets) {
    uint32_t moved = 0;
    const UsbResult result = this->write(adapter, packet, &moved);
    EXPECT_TRUE(result.ok) << packet.size() << " bytes: error " << result.error;
    EXPECT_EQ(moved, packet.size());
  }
  // A backend that keeps no record returns nullopt and is judged by the write results alone.
  if (const auto out = this->backend_.outPackets()) {
    EXPECT_EQ(*out, packets) << "the adapter took each packet whole";
  }
}

TYPED_TEST_P(UsbPlatformContract, AReadWithNothingToReadTimesOutAfterThePipeTimeOut) {
  const OpenAdapter adapter = this->open(SHORT_TIMEOUT_MS);
  ASSERT_NE(adapter.handle, nullptr);
  // The shortest of a few reads, so that a busy machine does not make one look slow.
  auto shortest = Clock::duration::max();
  for (int attempt = 0; attempt < 3; ++attempt) {
    Bytes packet;
    const auto started = Clock::now();
    const UsbResult result = this->read(adapter, packet);
    shortest = std::min(shortest, Clock::now() - started);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, WIN32_ERROR_SEM_TIMEOUT);
  }
  // Allows 45 ms for a 50 ms time-out, leaving room for timers that run slightly early. The upper
  // bound of 450 ms would catch a time-out that was ignored in favour of a much longer one.
  EXPECT_GE(shortest, milliseconds(SHORT_TIMEOUT_MS * 9 / 10)) << "it waits";
  EXPECT_LT(shortest, milliseconds(SHORT_TIMEOUT_MS * 9)) << "it honours the time-out set";
}

TYPED_TEST_P(UsbPlatformContract, ReadsInjectedPacketsWholeAndInOrder) {
  const OpenAdapter adapter = this->open();
  ASSERT_NE(adapter.handle, nullptr);
  const Bytes first = testing::bulkPacket({testing::bulkFrame(0, 0x11, {1})});
  const Bytes second =
      testing::bulkPacket({testing::bulkFrame(0, 0x21, {2}), testing::bulkFrame(0, 0x22, {2}),
                           testing::bulkFrame(0, 0x23, {2})});
  // Both packets are queued before the first read. Each read must still return a single packet,
  // neither joined with the next nor cut short.
  this->backend_.injectInPacket(first);
  this->backend_.injectInPacket(second);
  for (const Bytes &expected : {first, second}) {
    Bytes packet;
    const UsbResult result = this->read(adapter, packet);
    ASSERT_TRUE(result.ok) << "error " << result.error;
    EXPECT_EQ(packet, expected);
  }
}

// The workers read and write at the same time, and the command layer's requests come from
// the application's threads: none of them waits for another.
TYPED_TEST_P(UsbPlatformContract, AReadAWriteAndARequestRunAtOnceOnOneHandle) {
  constexpr int ROUNDS = 10;
  // Opened with the 10 s time-out, so the pending read cannot end by itself while the other
  // threads work.
  const OpenAdapter adapter = this->open();
  ASSERT_NE(adapter.handle, nullptr);
  const Bytes packet = testing::bulkPacket({testing::bulkFrame(0, 0x42, {4, 2})});

  // Atomic because it is looked at while the reader may still be running. readResult and
  // readPacket are plain variables and are used only after reader.join().
  std::atomic<bool> readEnded{false};
  UsbResult readResult{};
  Bytes readPacket;
  std::thread reader([&] {
    readResult = this->read(adapter, readPacket);
    readEnded = true;
  });
  std::this_thread::sleep_for(milliseconds(SHORT_TIMEOUT_MS)); // the read is waiting
  std::thread writer([&] {
    for (int k = 0; k < ROUNDS; ++k) {
      EXPECT_TRUE(this->write(adapter, packet).ok);
    }
  });
  // Both requests come from one thread, so the read-back always follows a device id request that
  // has finished.
  std::thread requester([&] {
    for (int k = 0; k < ROUNDS; ++k) {
      EXPECT_EQ(this->deviceId(adapter), DEVICE_ID_REPLY);
      EXPECT_EQ(this->readBack(adapter), 0);
    }
  });
  writer.join();
  requester.join();
  // Must be checked before a packet is injected, since the injection is what ends the read. Had
  // the writes or requests waited for the read, they would have returned only after it timed out,
  // and the flag would be set.
  EXPECT_FALSE(readEnded.load()) << "writes and requests did not wait for the pending read";

  this->backend_.injectInPacket(packet);
  reader.join();
  EXPECT_TRUE(readResult.ok) << "error " << readResult.error;
  EXPECT_EQ(readPacket, packet);
  if (const auto out = this->backend_.outPackets()) {
    // Checks the number of packets, one for each round.
    EXPECT_EQ(out->size(), static_cast<size_t>(ROUNDS));
  }
}

// ---- a vanished adapter ----

TYPED_TEST_P(UsbPlatformContract, AfterUnplugEveryTransferAnswersBadCommand) {
  const OpenAdapter adapter = this->open(SHORT_TIMEOUT_MS);
  ASSERT_NE(adapter.handle, nullptr);
  Bytes packet;
  // A time-out here proves that the pipe worked before the unplug, so the errors below come from
  // the vanished adapter.
  ASSERT_EQ(this->read(adapter, packet).error, WIN32_ERROR_SEM_TIMEOUT) << "the IN pipe is busy";
  this->backend_.unplug();

  EXPECT_EQ(this->read(adapter, packet).error, WIN32_ERROR_BAD_COMMAND);
  EXPECT_EQ(this->read(adapter, packet).error, WIN32_ERROR_BAD_COMMAND) << "and stays so";
  EXPECT_EQ(this->write(adapter, testing::bulkFrame(0, 1, {1})).error, WIN32_ERROR_BAD_COMMAND);
  Bytes reply(4, 0);
  EXPECT_EQ(this->control(adapter, REQUEST_TYPE_IN, REQUEST_GET_DEVICE_ID, reply).error,
            WIN32_ERROR_BAD_COMMAND);
  Bytes none;
  // The request without a data stage passes a null buffer and is tested separately, as it must
  // report the same error.
  EXPECT_EQ(this->control(adapter, REQUEST_TYPE_OUT, REQUEST_STOP, none).error,
            WIN32_ERROR_BAD_COMMAND);
  Bytes result(1, 0);
  EXPECT_EQ(this->control(adapter, REQUEST_TYPE_IN, REQUEST_READ_BACK, result).error,
            WIN32_ERROR_BAD_COMMAND);
}

TYPED_TEST_P(UsbPlatformContract, AfterUnplugAPipePolicyAnswersBadCommand) {
  // Placed before the adapter is opened, so an excused backend skips the whole test.
  CONTRACT_EXCUSED(Promise::PolicyAfterUnplugIsRefused);
  const OpenAdapter adapter = this->open();
  ASSERT_NE(adapter.handle, nullptr);
  this->backend_.unplug();
  const uint32_t timeout = 500;
  EXPECT_EQ(this->platform()
                .setPipePolicy(adapter.handle, IN_PIPE, PIPE_POLICY_TRANSFER_TIMEOUT,
                               sizeof timeout, &timeout)
                .error,
            WIN32_ERROR_BAD_COMMAND);
  EXPECT_EQ(
      this->platform().setPipePolicy(adapter.handle, IN_PIPE, PIPE_POLICY_RAW_IO, 0, nullptr).error,
      WIN32_ERROR_BAD_COMMAND);
}

TYPED_TEST_P(UsbPlatformContract, APendingReadEndsWithBadCommandOnUnplug) {
  const OpenAdapter adapter = this->open();
  ASSERT_NE(adapter.handle, nullptr);
  UsbResult result{};
  std::thread reader([&] {
    Bytes packet;
    result = this->read(adapter, packet);
  });
  std::this_thread::sleep_for(milliseconds(SHORT_TIMEOUT_MS)); // the read is waiting
  // Taken before the unplug, so the measured time includes the unplug call itself as well as the
  // reader's wake-up.
  const auto unpluggedAt = Clock::now();
  this->backend_.unplug();
  reader.join();
  // The limit is 5 s against a read time-out of 10 s: a read that merely ran out could not pass.
  EXPECT_LT(Clock::now() - unpluggedAt, PROMPTLY) << "the unplug ended the read";
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, WIN32_ERROR_BAD_COMMAND);
}

TYPED_TEST_P(UsbPlatformContract, AnUnpluggedAdapterLeavesTheList) {
  // The adapter has to be listed beforehand, or its absence later would prove nothing.
  ASSERT_FALSE(this->adapterPath().empty());
  this->backend_.unplug();
  std::u16string block;
  // An empty list is a valid answer: the query must still succeed when no adapter is left.
  ASSERT_EQ(testing::readInterfaceList(this->platform(), block), CR_SUCCESS_CODE);
  for (const std::u16string &path : testing::pathsOf(block)) {
    EXPECT_NE(testing::serialOf(path), ADAPTER_SERIAL);
  }
}

TYPED_TEST_P(UsbPlatformContract, AnUnpluggedAdapterDoesNotOpenAgain) {
  CONTRACT_EXCUSED(Promise::RefusesPathsOfNoAdapter);
  // Opens and releases once first, which shows that the adapter can be opened and leaves no handle
  // that could influence the later attempt.
  ASSERT_NE(this->open().handle, nullptr);
  this->releaseAll();
  // Has to be fetched before the unplug, because afterwards the list no longer contains it.
  const std::u16string path = this->adapterPath();
  ASSERT_FALSE(path.empty());
  this->backend_.unplug();
  OpenAdapter adapter;
  const UsbResult result = this->tryOpen(path, adapter); // listed, then gone
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, WIN32_ERROR_FILE_NOT_FOUND) << "from the open or the initialisation";
}

TYPED_TEST_P(UsbPlatformContract, AnInterfaceOfAVanishedAdapterIsNotInitialised) {
  CONTRACT_EXCUSED(Promise::InitializeNoticesAVanishedAdapter);
  const std::u16string path = this->adapterPath();
  ASSERT_FALSE(path.empty());
  // Calls the platform directly, because the unplug has to fall between the open and the
  // initialisation, which tryOpen does in one go. The file is therefore missing from opened_ and
  // the test must close it itself.
  DeviceFileHandle file = nullptr;
  ASSERT_TRUE(this->platform().openDeviceFile(path.c_str(), &file).ok);
  this->backend_.unplug();
  InterfaceHandle handle = nullptr;
  const UsbResult result = this->platform().initialize(file, &handle);
  // Cleans up before the expectations, so that an initialisation that wrongly succeeds is still
  // released, in the usual order of interface first and file second.
  if (result.ok) {
    this->platform().free(handle);
  }
  this->platform().closeDeviceFile(file);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, WIN32_ERROR_BAD_COMMAND);
}

// gtest requires the name of each TYPED_TEST_P above in this list and reports an error at start-up
// if one is left out, so a new test has to be added here too.
REGISTER_TYPED_TEST_SUITE_P(
    UsbPlatformContract, ListsTheAdapterThroughTheSizeAndListRoundTrip,
    MapsTheListCodesToWin32Errors, OpensInitialisesAndReleasesThePresentAdapter,
    RefusesThePathOfNoAdapter, ControlRequestsMoveTheirDataStageAndTheResultReadsBack,
    AStalledRequestIsAGeneralFailureNotAVanishedAdapter, AcceptsThePipePoliciesTheWorkersSet,
    AcceptsBulkWritesOfOneTwoAndThreeFrames, AReadWithNothingToReadTimesOutAfterThePipeTimeOut,
    ReadsInjectedPacketsWholeAndInOrder, AReadAWriteAndARequestRunAtOnceOnOneHandle,
    AfterUnplugEveryTransferAnswersBadCommand, AfterUnplugAPipePolicyAnswersBadCommand,
    APendingReadEndsWithBadCommandOnUnplug, AnUnpluggedAdapterLeavesTheList,
    AnUnpluggedAdapterDoesNotOpenAgain, AnInterfaceOfAVanishedAdapterIsNotInitialised);

} // namespace canalusb::contract
