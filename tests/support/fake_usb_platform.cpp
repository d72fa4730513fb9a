/*
 * Stands in for the USB and device-listing calls with answers held in memory, so code above the
 * platform can run without an adapter. A test first loads interface lists, request scripts, queued
 * reads and failures; the platform calls then consult that state, record what they were given and
 * hand back the prepared result. The test finally reads the records and counters. One mutex guards
 * the shared state, and one condition variable wakes blocked reads and the waiting helpers when it
 * changes. Listing, opening, releasing and policy calls go into a common call log, whereas control
 * transfers and pipe traffic have records or counters of their own.
 */
#include "fake_usb_platform.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/utf16_text.h"

namespace canalusb::testing {
namespace {

// Bit 7 of a setup packet's request type: set when data flows from device to host, clear when it
// flows from host to device.
constexpr uint8_t DIRECTION_IN = 0x80;

std::u16string toUtf16(const std::string &utf8) {
  // UTF-16 never needs more units than UTF-8 needs bytes, so this size always suffices; the extra
  // unit also keeps the buffer non-empty for an empty string.
  std::vector<char16_t> units(utf8.size() + 1);
  const size_t n = text::utf8ToUtf16(utf8.data(), utf8.size(), units.data(), units.size());
  return std::u16string(units.data(), n);
}

// Picks the shortest encoding by the size of cp, then puts six bits in each continuation byte.
// U+20AC, for example, takes the three-byte branch and becomes E2 82 AC.
void appendUtf8(std::string &out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Reads up to the zero terminator, so s must not be null; openDeviceFile checks that before
// calling.
std::string toUtf8(const char16_t *s) {
  std::string out;
  for (size_t i = 0; s[i] != 0; ++i) {
    uint32_t cp = s[i];
    // Looking at s[i + 1] stays in bounds because s[i] is not the terminator. The pair D83D DE00
    // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (cp >= 0xD800 && cp < 0xDC00 && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00u);
      // The low surrogate is consumed here, otherwise the next round would turn it into a
      // replacement character.
      ++i;
    } else if (cp >= 0xD800 && cp < 0xE000) {
      // A surrogate without its partner has no UTF-8 form, so U+FFFD takes its place.
      cp = 0xFFFD;
    }
    appendUtf8(out, cp);
  }
  return out;
}

} // namespace

// The instance is built on first use and lives for the rest of the process, so state set by one
// test is seen by the next unless reset() runs between them.
FakeUsbPlatform &fakeUsbPlatform() {
  static FakeUsbPlatform instance;
  return instance;
}

// Drops settings, records and open handles in one step. The generation lies outside State so that
// it survives the assignment and tells a read blocked across the reset that its world is gone. A
// handle opened before the reset counts as a bad release if it is closed afterwards.
void FakeUsbPlatform::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  state_ = State{};
  ++generation_;
  changed_.notify_all();
}

// The caller holds mutex_. The counter is not part of State, so handle values go on rising across
// reset() and an old handle is not mistaken for a new one. The values are mere tokens and must not
// be dereferenced.
void *FakeUsbPlatform::newHandleLocked() {
  nextHandle_ += 0x10;
  return reinterpret_cast<void *>(nextHandle_);
}

// ---- interface list ----

void FakeUsbPlatform::setInterfacePaths(const std::vector<std::string> &paths) {
  // Builds a double-terminated list: paths "a" and "b" become a, 0, b, 0, 0, which is five units.
  // No paths at all leaves a single zero.
  std::u16string block;
  for (const std::string &path : paths) {
    block += toUtf16(path);
    block += u'\0';
  }
  block += u'\0';
  // The lock is taken in there; holding it here as well would lock the mutex twice.
  setInterfaceListBlock(block);
}

// Stores the block exactly as given, adding no terminators, so a test can also supply a list of
// unusual shape.
void FakeUsbPlatform::setInterfaceListBlock(const std::u16string &block) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_.listBlock = block;
}

// Makes the next calls of getInterfaceList report a short buffer whatever its size, as when the
// list grows between the size query and the fetch. A failure set with failList is answered first
// and uses up none of these.
void FakeUsbPlatform::answerBufferSmall(int times) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_.bufferSmallAnswers = times;
}

// The failure stays in force until reset() or until CR_SUCCESS_CODE is set here; failList works
// the same way.
void FakeUsbPlatform::failListSize(uint32_t crCode) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_.listSizeFailure = crCode;
}

void FakeUsbPlatform::failList(uint32_t crCode) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_.listFailure = crCode;
}

void FakeUsbPlatform::mapCr(uint32_t crCode, uint32_t win32Error) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_.crMap[crCode] = win32Error;
}

int FakeUsbPlatform::listSizeCalls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_.listSizeCalls;
}

int FakeUsbPlatform::listCalls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_.listCalls;
}

uint32_t FakeUsbPlatform::lastMapDefault() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_.lastMapDefault;
}

// The size is in char16_t units, terminators included, and matches what getInterfaceList demands
// as its minimum length.
uint32_t FakeUsbPlatform::getInterfaceListSize(uint32_t *lengthOut) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_.callLog.emplace_back("getInterfaceListSize");
  ++state_.listSizeCalls;
  if (state_.listSizeFailure != CR_SUCCESS_CODE) {
    return state_.listSizeFailure;
  }
  if (lengthOut == nullptr) {
    return CR_FAILURE_CODE;
  }
  *lengthOut = static_cast<uint32_t>(state_.listBlock.size());
  return CR_SUCCESS_CODE;
}

uint32_t FakeUsbPlatform::getInterfaceList(char16_t *buffer, uint32_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_.callLog.emplace_back("getInterfaceList");
  ++state_.listCalls;
  if (state_.listFailure != CR_SUCCESS_CODE) {
    return state_.listFailure;
  }
  if (state_.bufferSmallAnswers > 0) {
    --state_.bufferSmallAnswers;
    return CR_BUFFER_SMALL_CODE;
  }
  if (buffer == nullptr || length < state_.listBlock.size()) {
    return CR_BUFFER_SMALL_CODE;
  }
  std::copy(state_.listBlock.begin(), state_.listBlock.end(), buffer);
  return CR_SUCCESS_CODE;
}

uint32_t FakeUsbPlatform::mapCrToWin32Error(uint32_t crCode, uint32_t defaultError) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_.callLog.emplace_back("mapCrToWin32Error");
  // Kept even when a mapping exists, so a test can check which fallback the caller asked for.
  state_.lastMapDefault = defaultError;
  const auto found = state_.crMap.find(crCode);
  return found != state_.crMap.end() ? found->second : defaultError;
}

// ---- device files and interface handles ----

void FakeUsbPlatform::failOpenFile(uint32_t win32Error) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_.openFileFailure = win32Error;
}

void FakeUsbPlatform::failInitialize(uint32_t win32Error) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_.initializeFailure = win32Error;
}

std::vector<std::string> FakeUsbPlatform::openedPaths() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_.openedPaths;
}

int FakeUsbPlatform::openFileCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(state_.openFiles.size());
}

int FakeUsbPlatform::openInterfaceCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(state_.openInterfaces.size());
}

int FakeUsbPlatform::badReleaseCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_.badReleases;
}

// Bad releases count too, so closing one handle twice cannot pass for a balanced set of opens and
// closes.
bool FakeUsbPlatform::allHandlesReleased() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_.openFiles.empty() && state_.openInterfaces.empty() && state_.badReleases == 0;
}

std::vector<std::string> FakeUsbPlatform::callLog() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_.callLog;
}

UsbResult FakeUsbPlatform::openDeviceFile(const char16_t *path, DeviceFileHandle *fileOut) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_.callLog.emplace_back("openDeviceFile");
  // Noted before any failure is decided, so openedPaths() lists attempts, not just successes; a
  // null path appears as an empty string.
  state_.openedPaths.push_back(path != nullptr ? toUtf8(path) : std::string());
  if (state_.openFileFailure) {
    return UsbResult::failure(*state_.openFileFailure);
  }
  if (path == nullptr || fileOut == nullptr) {
    return UsbResult::failure(WIN32_ERROR_INVALID_PARAMETER);
  }
  void *file = newHandleLocked();
  state_.openFiles.insert(file);
  *fileOut = file;
  return UsbResult::success();
}

void FakeUsbPlatform::closeDeviceFile(DeviceFileHandle file) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_.callLog.emplace_back("closeDeviceFile");
  if (state_.openFiles.erase(file) == 0) {
    ++state_.badReleases;
  }
}

UsbResult FakeUsbPlatform::initialize(DeviceFileHandle file, InterfaceHandle *interfaceOut) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_.callLog.emplace_back("initialize");
  if (state_.initializeFailure) {
    return UsbResult::failure(*state_.initializeFailure);
  }
  // An interface can be had only from a file that is still open, so initializing after
  // closeDeviceFile fails here.
  if (interfaceOut == nullptr || state_.openFiles.count(file) == 0) {
    return UsbResult::failure(WIN32_ERROR_INVALID_HANDLE);
  }
  void *handle = newHandleLocked();
  state_.openInterfaces.insert(handle);
  *interfaceOut = handle;
  return UsbResult::success();
}

void FakeUsbPlatform::free(InterfaceHandle handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_.callLog.emplace_back("free");
  // Files and interfaces are tracked in separate sets: closing a file does not free its interface,
  // and a file handle passed here counts as a bad release.
  if (state_.openInterfaces.erase(handle) == 0) {
    ++state_.badReleases;
  }
}

// ---- control transfers ----

void FakeUsbPlatform::script(uint8_t request, const RequestScript &answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_.scripts[request] = answer;
}

void FakeUsbPlatform::setControlDelayMicros(uint32_t micros) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_.controlDelayMicros = micros;
}

std::vector<ControlRecord> FakeUsbPlatform::controlTransfers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_.controlRecords;
}

std::vector<ControlRecord> FakeUsbPlatform::controlTransfers(uint8_t request) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<ControlRecord> matching;
  for (const ControlRecord &record : state_.controlRecords) {
    if (record.setup.request == request) {
      matching.push_back(record);
    }
  }
  return matching;
}

void FakeUsbPlatform::clearControlTransfers() {
  std::lock_guard<std::mutex> lock(mutex_);
  state_.controlRecords.clear();
}

// The caller holds mutex_. The answer depends on the last other request sent on the same handle:
// its script gives a failure, explicit bytes, or by default the single result code. With no
// request or no script, a default RequestScript answers.
UsbResult FakeUsbPlatform::answerReadBackLocked(InterfaceHandle handle, uint8_t *buffer,
                                                uint32_t length, uint32_t *transferred) {
  RequestScript answer;
  if (const auto last = state_.lastRequest.find(handle); last != state_.lastRequest.end()) {
    if (const auto found = state_.scripts.find(last->second); found != state_.scripts.end()) {
      answer = found->second;
    }
  }
  if (answer.readBackFailWith) {
    return UsbResult::failure(*answer.readBackFailWith);
  }
  const std::vector<uint8_t> bytes =
      answer.readBackBytes ? *answer.readBackBytes : std::vector<uint8_t>{answer.resultCode};
  // A short buffer truncates the answer, and a null one takes zero bytes, which also keeps the
  // copy below from touching it.
  const uint32_t n =
      buffer != nullptr ? std::min<uint32_t>(length, static_cast<uint32_t>(bytes.size())) : 0;
  std::copy_n(bytes.begin(), n, buffer);
  if (transferred != nullptr) {
    *transferred = n;
  }
  return UsbResult::success();
}

UsbResult FakeUsbPlatform::controlTransfer(InterfaceHandle handle, const SetupPacket &setup,
                                           uint8_t *buffer, uint32_t length,
                                           uint32_t *transferred) {
  std::unique_lock<std::mutex> lock(mutex_);
  const bool in = (setup.requestType & DIRECTION_IN) != 0;
  ControlRecord record{handle, setup, {}, length, buffer != nullptr, transferred != nullptr};
  // Only host-to-device data is copied; for the other direction the buffer is still to be filled
  // and holds nothing worth recording.
  if (!in && buffer != nullptr) {
    record.outData.assign(buffer, buffer + length);
  }
  // Recorded before the outcome is decided, so failed transfers and those after unplug() show up
  // as well.
  state_.controlRecords.push_back(std::move(record));
  const uint32_t delayMicros = state_.controlDelayMicros;

  UsbResult result = UsbResult::success();
  if (state_.unplugged) {
    result = UsbResult::failure(WIN32_ERROR_BAD_COMMAND);
  } else if (setup.request == READ_BACK_REQUEST) {
    result = answerReadBackLocked(handle, buffer, length, transferred);
  } else {
    // Set before the script is consulted, so a read-back after a failed request still refers to
    // that request. Read-backs themselves do not come this way and so can be repeated.
    state_.lastRequest[handle] = setup.request;
    RequestScript answer;
    if (const auto found = state_.scripts.find(setup.request); found != state_.scripts.end()) {
      answer = found->second;
    }
    if (answer.failWith) {
      result = UsbResult::failure(*answer.failWith);
    } else {
      // Host-to-device transfers report the full length as moved. In the other direction the
      // shorter side decides: a 4-byte reply to a 64-byte request moves 4.
      uint32_t moved = length;
      if (in) {
        moved = buffer != nullptr
                    ? std::min<uint32_t>(length, static_cast<uint32_t>(answer.reply.size()))
                    : 0;
        std::copy_n(answer.reply.begin(), moved, buffer);
      }
      if (transferred != nullptr) {
        *transferred = moved;
      }
    }
  }
  // The delay is slept without the lock, so other threads can go on using the fake meanwhile. The
  // record is therefore visible before the call returns.
  lock.unlock();
  if (delayMicros != 0) {
    std::this_thread::sleep_for(std::chrono::microseconds(delayMicros));
  }
  return result;
}

// ---- pipes ----

std::vector<PipePolicyRecord> FakeUsbPlatform::pipePolicies() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_.pipePolicies;
}

UsbResult FakeUsbPlatform::setPipePolicy(InterfaceHandle handle, uint8_t pipe, uint32_t policy,
                                         uint32_t valueLength, const void *value) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_.callLog.emplace_back("setPipePolicy");
  PipePolicyRecord record{handle, pipe, policy, {}};
  if (value != nullptr) {
    const auto *bytes = static_cast<const uint8_t *>(value);
    record.value.assign(bytes, bytes + valueLength);
  }
  // A timeout of the right size also takes effect, setting how long readPipe waits on this handle
  // and pipe; other policies are only recorded.
  if (policy == PIPE_POLICY_TRANSFER_TIMEOUT && value != nullptr &&
      valueLength == sizeof(uint32_t)) {
    uint32_t ms = 0;
    std::memcpy(&ms, value, sizeof ms);
    state_.pipeTimeoutMs[{handle, pipe}] = ms;
  }
  state_.pipePolicies.push_back(std::move(record));
  return state_.unplugged ? UsbResult::failure(WIN32_ERROR_BAD_COMMAND) : UsbResult::success();
}

// One queue serves all handles and pipes, in order: whichever read comes first takes the front
// item.
void FakeUsbPlatform::queueReadPacket(const std::vector<uint8_t> &packet) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_.reads.push_back({true, WIN32_ERROR_SUCCESS, packet});
  changed_.notify_all();
}

void FakeUsbPlatform::queueReadFailure(uint32_t win32Error) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_.reads.push_back({false, win32Error, {}});
  changed_.notify_all();
}

// Applies to reads that start later; one already waiting keeps the deadline it worked out.
void FakeUsbPlatform::setIdleReadWaitMs(uint32_t ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_.idleReadWaitMs = ms;
  changed_.notify_all();
}

size_t FakeUsbPlatform::pendingReads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_.reads.size();
}

int FakeUsbPlatform::readCalls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_.readCalls;
}

// The caller holds mutex_. A non-zero pipe timeout replaces the default, and the idle wait can
// only shorten the result: with an idle wait of 20, a timeout of 1000 gives 20 and one of 10 stays
// 10.
uint32_t FakeUsbPlatform::readWaitMsLocked(InterfaceHandle handle, uint8_t pipe) const {
  uint32_t ms = DEFAULT_READ_WAIT_MS;
  if (const auto found = state_.pipeTimeoutMs.find({handle, pipe});
      found != state_.pipeTimeoutMs.end() && found->second != 0) {
    ms = found->second;
  }
  if (state_.idleReadWaitMs) {
    ms = std::min(ms, *state_.idleReadWaitMs);
  }
  return ms;
}

UsbResult FakeUsbPlatform::readPipe(InterfaceHandle handle, uint8_t pipe, uint8_t *buffer,
                                    uint32_t length, uint32_t *transferred) {
  std::unique_lock<std::mutex> lock(mutex_);
  ++state_.readCalls;
  // Remembered before waiting so that a reset() during the wait can be noticed.
  const uint64_t generation = generation_;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(readWaitMsLocked(handle, pipe));
  changed_.wait_until(lock, deadline, [&] {
    return generation_ != generation || state_.unplugged || !state_.reads.empty();
  });
  // Unplugging wins over packets still queued, which then stay in the queue.
  if (generation_ == generation && state_.unplugged) {
    return UsbResult::failure(WIN32_ERROR_BAD_COMMAND);
  }
  // A read that outlived a reset() ends as a timeout even if new items are queued, leaving them
  // for reads begun afterwards.
  if (generation_ != generation || state_.reads.empty()) {
    return UsbResult::failure(WIN32_ERROR_SEM_TIMEOUT);
  }
  ReadItem item = std::move(state_.reads.front());
  state_.reads.pop_front();
  // Wakes waitForReadsTaken, which watches for the queue to become empty.
  changed_.notify_all();
  if (!item.ok) {
    return UsbResult::failure(item.error);
  }
  const uint32_t n =
      buffer != nullptr ? std::min<uint32_t>(length, static_cast<uint32_t>(item.packet.size())) : 0;
  // The item has left the queue whole, so bytes beyond the buffer are not delivered by a later
  // read: 54 bytes read into 18 lose 36.
  std::copy_n(item.packet.begin(), n, buffer);
  if (transferred != nullptr) {
    *transferred = n;
  }
  return UsbResult::success();
}

void FakeUsbPlatform::failWrites(uint32_t win32Error, int times) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_.writeFailure = win32Error;
  state_.writeFailuresLeft = times;
}

std::vector<WriteRecord> FakeUsbPlatform::writtenPackets() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_.written;
}

int FakeUsbPlatform::writeCalls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_.writeCalls;
}

UsbResult FakeUsbPlatform::writePipe(InterfaceHandle handle, uint8_t pipe, const uint8_t *buffer,
                                     uint32_t length, uint32_t *transferred) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++state_.writeCalls;
  if (state_.unplugged) {
    return UsbResult::failure(WIN32_ERROR_BAD_COMMAND);
  }
  // Failed writes raise writeCalls but leave no packet in writtenPackets(). Writes after unplug()
  // return earlier and do not use up the count.
  if (state_.writeFailuresLeft > 0) {
    --state_.writeFailuresLeft;
    return UsbResult::failure(state_.writeFailure);
  }
  WriteRecord record{handle, pipe, {}};
  if (buffer != nullptr) {
    record.packet.assign(buffer, buffer + length);
  }
  state_.written.push_back(std::move(record));
  if (transferred != nullptr) {
    *transferred = length;
  }
  changed_.notify_all();
  return UsbResult::success();
}

// Counts packets since the last reset(), not since this call, so a second wait needs the running
// total. Returns false if the total is not reached in time.
bool FakeUsbPlatform::waitForWrites(size_t count, uint32_t timeoutMs) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return state_.written.size() >= count; });
}

// True at once if nothing is queued. It means the last item was handed to a reader, not that the
// reader has finished processing it.
bool FakeUsbPlatform::waitForReadsTaken(uint32_t timeoutMs) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return state_.reads.empty(); });
}

// Lasts until reset(). Control transfers, policy calls, reads and writes then fail, and a blocked
// read wakes at once; listing and opening are unaffected and have failure settings of their own.
void FakeUsbPlatform::unplug() {
  std::lock_guard<std::mutex> lock(mutex_);
  state_.unplugged = true;
  changed_.notify_all();
}

} // namespace canalusb::testing
