// A scriptable UsbPlatform for tests and benchmarks: lists the interface paths a test gives
// it, hands out tracked file and interface handles, records every control transfer and
// answers it from a per-request script, serves bulk reads from a queue and records bulk
// writes, and injects failures with chosen error codes. Thread-safe: the workers call it
// from their own threads while the test scripts and inspects it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "usb/usb_platform.h"

namespace canalusb::testing {

// The read-back request that reports the result of the request before it.
inline constexpr uint8_t READ_BACK_REQUEST = 0x20;

// How the fake answers one control request code. Every member has a default, so designated
// initialisers ({.reply = {...}, .resultCode = 1}) and the chainable setters both work.
struct RequestScript {
  // The request's own transfer fails with this Win32 error.
  std::optional<uint32_t> failWith{};
  // IN data stage: copied into the caller's buffer, cut to wLength; the rest stays as it was.
  std::vector<uint8_t> reply{};
  // What the read-back that follows this request answers.
  uint8_t resultCode = 0;
  // The read-back moves these bytes instead of the single result code (empty: no byte).
  std::optional<std::vector<uint8_t>> readBackBytes{};
  // The read-back transfer fails with this Win32 error.
  std::optional<uint32_t> readBackFailWith{};

  // Chainable setters: RequestScript().answer({1, 2, 3, 4}).result(1).
  RequestScript &answer(std::vector<uint8_t> bytes) {
    reply = std::move(bytes);
    return *this;
  }
  RequestScript &result(uint8_t code) {
    resultCode = code;
    return *this;
  }
  RequestScript &refuse(uint32_t win32Error) {
    failWith = win32Error;
    return *this;
  }
  RequestScript &readBackMoves(std::vector<uint8_t> bytes) {
    readBackBytes = std::move(bytes);
    return *this;
  }
  RequestScript &refuseReadBack(uint32_t win32Error) {
    readBackFailWith = win32Error;
    return *this;
  }
};

// One control transfer as the fake saw it.
struct ControlRecord {
  InterfaceHandle handle;
  SetupPacket setup;
  std::vector<uint8_t> outData; // the OUT data stage (empty for IN requests)
  uint32_t length;              // the buffer length passed
  bool hadBuffer;               // a data buffer was passed
  bool hadCount;                // a transferred-count pointer was passed
};

struct PipePolicyRecord {
  InterfaceHandle handle;
  uint8_t pipe;
  uint32_t policy;
  std::vector<uint8_t> value;
};

struct WriteRecord {
  InterfaceHandle handle;
  uint8_t pipe;
  std::vector<uint8_t> packet;
};

class FakeUsbPlatform final : public UsbPlatform {
public:
  // A read with nothing queued waits this long when no pipe time-out was set.
  static constexpr uint32_t DEFAULT_READ_WAIT_MS = 20;

  FakeUsbPlatform() = default;
  FakeUsbPlatform(const FakeUsbPlatform &) = delete;
  FakeUsbPlatform &operator=(const FakeUsbPlatform &) = delete;

  // Forgets every script, record and handle; wakes blocked reads.
  void reset();

  // ---- interface list ----
  // The present interfaces, as UTF-8 paths, in list order.
  void setInterfacePaths(const std::vector<std::string> &paths);
  // A raw block, for malformed lists; its length is block.size().
  void setInterfaceListBlock(const std::u16string &block);
  // The next `times` list queries answer CR_BUFFER_SMALL, as if the list grew meanwhile.
  void answerBufferSmall(int times);
  // The size query, or the list query, answers this CR code (CR_SUCCESS_CODE: no failure).
  void failListSize(uint32_t crCode);
  void failList(uint32_t crCode);
  // mapCrToWin32Error answers this for the CR code; unmapped codes give the default.
  void mapCr(uint32_t crCode, uint32_t win32Error);
  int listSizeCalls() const;
  int listCalls() const;
  // The default error passed with the last mapping request (0 when none was made).
  uint32_t lastMapDefault() const;

  // ---- device files and interface handles ----
  void failOpenFile(uint32_t win32Error);
  void failInitialize(uint32_t win32Error);
  // Paths passed to openDeviceFile, converted to UTF-8, in call order.
  std::vector<std::string> openedPaths() const;
  int openFileCount() const;
  int openInterfaceCount() const;
  // Closes or frees of a handle that was not open (double release, or a stray value).
  int badReleaseCount() const;
  // Every handle handed out was released exactly once.
  bool allHandlesReleased() const;
  // Discovery and lifecycle calls by name, in order ("openDeviceFile", "initialize",
  // "free", "closeDeviceFile", "getInterfaceListSize", "getInterfaceList", ...).
  std::vector<std::string> callLog() const;

  // ---- control transfers ----
  void script(uint8_t request, const RequestScript &answer);
  // Each control transfer sleeps this long after it is answered (widens race windows).
  void setControlDelayMicros(uint32_t micros);
  std::vector<ControlRecord> controlTransfers() const;
  // The transfers with this request code, in order.
  std::vector<ControlRecord> controlTransfers(uint8_t request) const;
  void clearControlTransfers();

  // ---- pipes ----
  std::vector<PipePolicyRecord> pipePolicies() const;
  void queueReadPacket(const std::vector<uint8_t> &packet);
  void queueReadFailure(uint32_t win32Error);
  // Caps the wait of a read with nothing queued (default: the pipe time-out, else 20 ms).
  void setIdleReadWaitMs(uint32_t ms);
  size_t pendingReads() const;
  int readCalls() const;
  // The next `times` writes fail with the error and are not recorded as accepted.
  void failWrites(uint32_t win32Error, int times);
  std::vector<WriteRecord> writtenPackets() const;
  int writeCalls() const;
  // Waits up to timeoutMs until at least `count` packets were accepted.
  bool waitForWrites(size_t count, uint32_t timeoutMs) const;
  // Waits up to timeoutMs until every queued read was taken.
  bool waitForReadsTaken(uint32_t timeoutMs) const;
  // The adapter vanishes: every transfer fails at once with WIN32_ERROR_BAD_COMMAND.
  void unplug();

  // ---- UsbPlatform ----
  uint32_t getInterfaceListSize(uint32_t *lengthOut) override;
  uint32_t getInterfaceList(char16_t *buffer, uint32_t length) override;
  uint32_t mapCrToWin32Error(uint32_t crCode, uint32_t defaultError) override;
  UsbResult openDeviceFile(const char16_t *path, DeviceFileHandle *fileOut) override;
  void closeDeviceFile(DeviceFileHandle file) override;
  UsbResult initialize(DeviceFileHandle file, InterfaceHandle *interfaceOut) override;
  void free(InterfaceHandle handle) override;
  UsbResult controlTransfer(InterfaceHandle handle, const SetupPacket &setup, uint8_t *buffer,
                            uint32_t length, uint32_t *transferred) override;
  UsbResult setPipePolicy(InterfaceHandle handle, uint8_t pipe, uint32_t policy,
                          uint32_t valueLength, const void *value) override;
  UsbResult readPipe(InterfaceHandle handle, uint8_t pipe, uint8_t *buffer, uint32_t length,
                     uint32_t *transferred) override;
  UsbResult writePipe(InterfaceHandle handle, uint8_t pipe, const uint8_t *buffer, uint32_t length,
                      uint32_t *transferred) override;

private:
  struct ReadItem {
    bool ok;
    uint32_t error;
    std::vector<uint8_t> packet;
  };

  UsbResult answerReadBackLocked(InterfaceHandle handle, uint8_t *buffer, uint32_t length,
                                 uint32_t *transferred);
  uint32_t readWaitMsLocked(InterfaceHandle handle, uint8_t pipe) const;
  void *newHandleLocked();

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;

  // Everything reset() forgets.
  struct State {
    std::u16string listBlock = std::u16string(1, u'\0');
    int bufferSmallAnswers = 0;
    uint32_t listSizeFailure = CR_SUCCESS_CODE;
    uint32_t listFailure = CR_SUCCESS_CODE;
    std::map<uint32_t, uint32_t> crMap;
    int listSizeCalls = 0;
    int listCalls = 0;
    uint32_t lastMapDefault = 0;

    std::optional<uint32_t> openFileFailure;
    std::optional<uint32_t> initializeFailure;
    std::vector<std::string> openedPaths;
    std::set<void *> openFiles;
    std::set<void *> openInterfaces;
    int badReleases = 0;
    std::vector<std::string> callLog;

    std::map<uint8_t, RequestScript> scripts;
    // The request code last made on each handle: the read-back answers for it.
    std::map<InterfaceHandle, uint8_t> lastRequest;
    uint32_t controlDelayMicros = 0;
    std::vector<ControlRecord> controlRecords;

    std::vector<PipePolicyRecord> pipePolicies;
    std::map<std::pair<InterfaceHandle, uint8_t>, uint32_t> pipeTimeoutMs;
    std::deque<ReadItem> reads;
    std::optional<uint32_t> idleReadWaitMs;
    int readCalls = 0;
    uint32_t writeFailure = 0;
    int writeFailuresLeft = 0;
    std::vector<WriteRecord> written;
    int writeCalls = 0;
    bool unplugged = false;
  };
  State state_;
  // Handles stay unique across resets, so a stale handle is never mistaken for a new one.
  uintptr_t nextHandle_ = 0x1000;
  // Bumped by reset(); ends waits begun before it.
  uint64_t generation_ = 0;
};

// The process-wide instance; tests call reset() in their fixture.
FakeUsbPlatform &fakeUsbPlatform();

} // namespace canalusb::testing
