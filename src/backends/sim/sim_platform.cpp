/*
 * Plays the part of WinUSB and the Windows interface list for simulated adapters, and lets tests
 * steer them. A caller goes from interface list to device file to interface; files_ ties each file
 * handle to its adapter, its interface and the plug generation seen at opening. Opening, closing
 * and the control calls run under mutex_. Transfers go through an InterfaceTable::Use instead, so
 * a waiting read does not hold up an unplug or a free. The first open file sets the bus going, and
 * closing the last one stops it.
 */
#include "backends/sim/sim_platform.h"

#include <cstdlib>
#include <cstring>

#include "backends/library_hold.h"
#include "backends/sim/adapter_list.h"
#include "backends/sim/frame_bits.h"

namespace canalusb::sim {
namespace {

constexpr uint32_t CR_INVALID_POINTER_CODE = 0x03;
constexpr uint32_t WIN32_ERROR_INSUFFICIENT_BUFFER = 122;
// WinUSB pipe policies 1 to 8 exist; the adapter honours the transfer time-out only.
constexpr uint32_t LAST_PIPE_POLICY = 8;
// File handles keep their low 16 bits clear, so no file handle is ever an interface handle.
constexpr unsigned FILE_NUMBER_SHIFT = 16;

// Turns an adapter's outcome into the Win32 error for the caller. The count pointer may be null;
// for any outcome but Ok the count is set to 0, so a partial transfer is not reported.
UsbResult resultOf(const TransferOutcome &outcome, uint32_t *transferred) {
  if (transferred != nullptr) {
    *transferred = outcome.status == TransferStatus::Ok ? outcome.transferred : 0;
  }
  switch (outcome.status) {
  case TransferStatus::Ok:
    return UsbResult::success();
  case TransferStatus::Stalled:
    return UsbResult::failure(WIN32_ERROR_GEN_FAILURE);
  case TransferStatus::Unplugged:
    return UsbResult::failure(WIN32_ERROR_BAD_COMMAND);
  case TransferStatus::TimedOut:
    return UsbResult::failure(WIN32_ERROR_SEM_TIMEOUT);
  case TransferStatus::Cancelled:
    break;
  }
  return UsbResult::failure(WIN32_ERROR_INVALID_HANDLE);
}

UsbResult failWith(uint32_t error, uint32_t *transferred) {
  if (transferred != nullptr) {
    *transferred = 0;
  }
  return UsbResult::failure(error);
}

bool isBulkPipe(uint8_t pipe) {
  return pipe == 0x01 || pipe == 0x81;
}

// True when the interface's adapter is unplugged, or was plugged in again since it opened.
bool goneFor(const InterfaceTable::Use &use) {
  return use.adapter()->unplugged() || use.adapter()->generation() != use.slot().generation.load();
}

constexpr uint32_t ID_MASK_STANDARD = 0x7FF;
constexpr uint32_t ID_MASK_EXTENDED = 0x1FFFFFFF;
constexpr uint32_t MAX_DATA_BYTES = 8;

} // namespace

// Builds the set on first use and keeps it, so a later change of the environment variable has no
// effect. If reset() comes first it fills adapters_ itself, and the variable is not read at all.
AdapterSet &SimPlatform::adaptersLocked() {
  if (!adapters_) {
    const char *text = std::getenv("CANALUSB_SIM");
    auto configs = parseAdapterList(text == nullptr ? "" : text);
    adapters_ = std::make_unique<AdapterSet>(configs ? *configs : std::vector<AdapterConfig>{});
  }
  return *adapters_;
}

SimAdapter *SimPlatform::findLocked(const char *serial) {
  if (serial == nullptr) {
    return nullptr;
  }
  return adaptersLocked().find(serial);
}

// A file counts only when its generation matches the adapter's. If a replug moves the adapter from
// generation 1 to 2, the old entry stays in files_ but no longer blocks a new open.
bool SimPlatform::isOpenLocked(const SimAdapter *adapter) const {
  for (const auto &entry : files_) {
    if (entry.second.adapter == adapter && entry.second.generation == adapter->generation()) {
      return true;
    }
  }
  return false;
}

// ---- interface list ----

uint32_t SimPlatform::getInterfaceListSize(uint32_t *lengthOut) {
  if (lengthOut == nullptr) {
    return CR_INVALID_POINTER_CODE;
  }
  try {
    platform::MutexLock lock(mutex_);
    // Lengths count char16_t units, not bytes. Two plugged adapters with paths of 40 and 42 units
    // give 1 + 41 + 43 = 85; with none the answer is 1.
    uint32_t length = 1; // the empty string that ends the block
    for (const auto &adapter : adaptersLocked().adapters()) {
      if (!adapter->unplugged()) {
        length += static_cast<uint32_t>(adapter->interfacePath().size()) + 1;
      }
    }
    *lengthOut = length;
    return CR_SUCCESS_CODE;
  } catch (...) {
    return CR_FAILURE_CODE;
  }
}

uint32_t SimPlatform::getInterfaceList(char16_t *buffer, uint32_t length) {
  if (buffer == nullptr) {
    return CR_INVALID_POINTER_CODE;
  }
  try {
    platform::MutexLock lock(mutex_);
    // Worked out again because adapters may have been plugged or unplugged since
    // getInterfaceListSize() let go of the lock.
    uint32_t needed = 1;
    for (const auto &adapter : adaptersLocked().adapters()) {
      if (!adapter->unplugged()) {
        needed += static_cast<uint32_t>(adapter->interfacePath().size()) + 1;
      }
    }
    // Checked before the first write, so a short buffer is left untouched.
    if (length < needed) {
      return CR_BUFFER_SMALL_CODE;
    }
    char16_t *out = buffer;
    for (const auto &adapter : adaptersLocked().adapters()) {
      if (!adapter->unplugged()) {
        const std::u16string &path = adapter->interfacePath();
        std::memcpy(out, path.data(), path.size() * sizeof(char16_t));
        out += path.size();
        *out++ = 0;
      }
    }
    *out = 0;
    return CR_SUCCESS_CODE;
  } catch (...) {
    return CR_FAILURE_CODE;
  }
}

uint32_t SimPlatform::mapCrToWin32Error(uint32_t crCode, uint32_t defaultError) {
  if (crCode == CR_SUCCESS_CODE) {
    return WIN32_ERROR_SUCCESS;
  }
  if (crCode == CR_BUFFER_SMALL_CODE) {
    return WIN32_ERROR_INSUFFICIENT_BUFFER;
  }
  return defaultError;
}

// ---- device files and interfaces ----

UsbResult SimPlatform::openDeviceFile(const char16_t *path, DeviceFileHandle *fileOut) {
  if (path == nullptr || fileOut == nullptr) {
    return UsbResult::failure(WIN32_ERROR_INVALID_PARAMETER);
  }
  try {
    // The two flags tell the failures apart: a path that no plugged adapter has is file-not-found,
    // a path whose adapters are all open is access-denied.
    bool found = false;
    bool opened = false;
    {
      platform::MutexLock lock(mutex_);
      const std::u16string wanted(path);
      for (const auto &adapter : adaptersLocked().adapters()) {
        if (adapter->unplugged() || adapter->interfacePath() != wanted) {
          continue;
        }
        found = true;
        if (isOpenLocked(adapter.get())) {
          continue;
        }
        // The increment comes before the shift, so the first file gets 0x10000 and the second
        // 0x20000. Closing does not lower the counter, so a closed handle's value does not pass to
        // the next file.
        const uintptr_t handle = ++nextFileNumber_ << FILE_NUMBER_SHIFT;
        files_.emplace(handle, DeviceFile{adapter.get(), nullptr, adapter->generation()});
        if (files_.size() == 1) {
          adaptersLocked().bus().setInUse(true);
        }
        *fileOut = reinterpret_cast<DeviceFileHandle>(handle);
        opened = true;
        break;
      }
    }
    if (opened) {
      backends::holdLibrary();
      return UsbResult::success();
    }
    return UsbResult::failure(found ? WIN32_ERROR_ACCESS_DENIED : WIN32_ERROR_FILE_NOT_FOUND);
  } catch (...) {
    return UsbResult::failure(WIN32_ERROR_NOT_ENOUGH_MEMORY);
  }
}

void SimPlatform::closeDeviceFile(DeviceFileHandle file) {
  {
    platform::MutexLock lock(mutex_);
    const auto entry = files_.find(reinterpret_cast<uintptr_t>(file));
    if (entry == files_.end()) {
      return;
    }
    // The interface goes first, while the entry still exists: freeLocked() ends its pending reads
    // and clears the entry's pointer, which leaves the iterator valid.
    if (entry->second.interface != nullptr) {
      freeLocked(entry->second.interface);
    }
    files_.erase(entry);
    // On the timed bus this joins the scheduler thread with mutex_ still held, so nothing run by
    // that thread may take this mutex.
    if (files_.empty()) {
      adaptersLocked().bus().setInUse(false);
    }
  }
}

UsbResult SimPlatform::initialize(DeviceFileHandle file, InterfaceHandle *interfaceOut) {
  if (interfaceOut == nullptr) {
    return UsbResult::failure(WIN32_ERROR_INVALID_PARAMETER);
  }
  platform::MutexLock lock(mutex_);
  const auto entry = files_.find(reinterpret_cast<uintptr_t>(file));
  if (entry == files_.end()) {
    return UsbResult::failure(WIN32_ERROR_INVALID_HANDLE);
  }
  DeviceFile &record = entry->second;
  if (record.adapter->unplugged() || record.generation != record.adapter->generation()) {
    return UsbResult::failure(WIN32_ERROR_BAD_COMMAND);
  }
  // One interface per file at a time; after free() the pointer is null again and the same file can
  // be initialized once more.
  if (record.interface != nullptr) {
    return UsbResult::failure(WIN32_ERROR_BUSY);
  }
  InterfaceHandle handle = interfaces_.open(record.adapter, record.generation);
  if (handle == nullptr) {
    return UsbResult::failure(WIN32_ERROR_NOT_ENOUGH_MEMORY);
  }
  record.interface = handle;
  *interfaceOut = handle;
  return UsbResult::success();
}

void SimPlatform::free(InterfaceHandle handle) {
  platform::MutexLock lock(mutex_);
  freeLocked(handle);
}

// Shared by free() and closeDeviceFile(). A handle the table does not know has no effect, so
// freeing an interface and then closing its file does the work once.
void SimPlatform::freeLocked(InterfaceHandle handle) {
  SimAdapter *adapter = interfaces_.close(handle);
  if (adapter == nullptr) {
    return;
  }
  // Without this the file would keep a dead handle, and initialize() would go on answering busy.
  for (auto &entry : files_) {
    if (entry.second.interface == handle) {
      entry.second.interface = nullptr;
    }
  }
  adapter->wakeReaders(); // pending reads see the cleared token and end
}

// ---- transfers ----

UsbResult SimPlatform::controlTransfer(InterfaceHandle handle, const SetupPacket &setup,
                                       uint8_t *buffer, uint32_t length, uint32_t *transferred) {
  // The Use covers the whole call, and reset() refuses to replace the adapters while the interface
  // table reports one in flight.
  const InterfaceTable::Use use(interfaces_, handle);
  if (use.adapter() == nullptr) {
    return failWith(WIN32_ERROR_INVALID_HANDLE, transferred);
  }
  if (buffer == nullptr && length != 0) {
    return failWith(WIN32_ERROR_INVALID_PARAMETER, transferred);
  }
  const ControlSetup modelSetup{setup.requestType, setup.request, setup.value, setup.index,
                                setup.length};
  return resultOf(use.adapter()->control(modelSetup, buffer, length, use.slot().generation.load()),
                  transferred);
}

UsbResult SimPlatform::setPipePolicy(InterfaceHandle handle, uint8_t pipe, uint32_t policy,
                                     uint32_t valueLength, const void *value) {
  const InterfaceTable::Use use(interfaces_, handle);
  if (use.adapter() == nullptr) {
    return UsbResult::failure(WIN32_ERROR_INVALID_HANDLE);
  }
  if (goneFor(use)) {
    return UsbResult::failure(WIN32_ERROR_BAD_COMMAND);
  }
  if (!isBulkPipe(pipe) || policy == 0 || policy > LAST_PIPE_POLICY) {
    return UsbResult::failure(WIN32_ERROR_INVALID_PARAMETER);
  }
  if (policy == PIPE_POLICY_TRANSFER_TIMEOUT) {
    if (value == nullptr || valueLength != sizeof(uint32_t)) {
      return UsbResult::failure(WIN32_ERROR_INVALID_PARAMETER);
    }
    // Copied bytewise because the caller's pointer need not be aligned for a uint32_t. The value
    // applies to transfers started afterwards; one already waiting keeps the time-out it loaded.
    uint32_t timeoutMs = 0;
    std::memcpy(&timeoutMs, value, sizeof timeoutMs);
    (pipe == 0x81 ? use.slot().readTimeoutMs : use.slot().writeTimeoutMs).store(timeoutMs);
  }
  return UsbResult::success();
}

UsbResult SimPlatform::readPipe(InterfaceHandle handle, uint8_t pipe, uint8_t *buffer,
                                uint32_t length, uint32_t *transferred) {
  const InterfaceTable::Use use(interfaces_, handle);
  if (use.adapter() == nullptr) {
    return failWith(WIN32_ERROR_INVALID_HANDLE, transferred);
  }
  if (pipe != 0x81 || (buffer == nullptr && length != 0)) {
    return failWith(WIN32_ERROR_INVALID_PARAMETER, transferred);
  }
  // A zero-length read returns at once and takes no packet from the adapter, but it still reports
  // an unplugged one.
  if (length == 0) {
    return resultOf({goneFor(use) ? TransferStatus::Unplugged : TransferStatus::Ok, 0},
                    transferred);
  }
  // The slot's token is passed next to the token this call began with; once free() clears the
  // slot's, the read can tell that its interface is gone.
  return resultOf(use.adapter()->read(buffer, length, use.slot().readTimeoutMs.load(),
                                      use.slot().token, use.token(), use.slot().generation.load()),
                  transferred);
}

UsbResult SimPlatform::writePipe(InterfaceHandle handle, uint8_t pipe, const uint8_t *buffer,
                                 uint32_t length, uint32_t *transferred) {
  const InterfaceTable::Use use(interfaces_, handle);
  if (use.adapter() == nullptr) {
    return failWith(WIN32_ERROR_INVALID_HANDLE, transferred);
  }
  if (pipe != 0x01 || (buffer == nullptr && length != 0)) {
    return failWith(WIN32_ERROR_INVALID_PARAMETER, transferred);
  }
  return resultOf(use.adapter()->write(buffer, length, use.slot().writeTimeoutMs.load(),
                                       use.slot().generation.load()),
                  transferred);
}

// ---- control calls ----

int SimPlatform::reset(const char *adapters) {
  try {
    // Parsing and building happen before the lock, so a malformed list or a failed allocation
    // leaves the current adapters in place.
    const auto configs = parseAdapterList(adapters == nullptr ? "" : adapters);
    if (!configs) {
      return -1;
    }
    auto fresh = std::make_unique<AdapterSet>(*configs);
    platform::MutexLock lock(mutex_);
    // files_ and running transfers hold plain pointers into the old set, which the assignment
    // below destroys. With no file open, the next open is again the first one and starts the new
    // bus.
    if (!files_.empty() || interfaces_.anyInFlight()) {
      return -1;
    }
    adapters_ = std::move(fresh);
    return 0;
  } catch (...) {
    return -1;
  }
}

int SimPlatform::unplug(const char *serial) {
  try {
    platform::MutexLock lock(mutex_);
    SimAdapter *adapter = findLocked(serial);
    if (adapter == nullptr) {
      return -1;
    }
    adapter->unplug();
    return 0;
  } catch (...) {
    return -1;
  }
}

int SimPlatform::inject(const char *serial, const uint8_t *packet, uint32_t length) {
  if (length > MAX_PACKET_BYTES || (packet == nullptr && length != 0)) {
    return -1;
  }
  try {
    platform::MutexLock lock(mutex_);
    SimAdapter *adapter = findLocked(serial);
    if (adapter == nullptr) {
      return -1;
    }
    // A full FIFO has its own code, -2, since it can clear when packets are read; the other
    // refusals share -1.
    switch (adapter->inject(packet, length)) {
    case InjectResult::Queued:
      return 0;
    case InjectResult::FifoFull:
      return -2;
    case InjectResult::TooLong:
    case InjectResult::Unplugged:
      break;
    }
    return -1;
  } catch (...) {
    return -1;
  }
}

int SimPlatform::setResult(const char *serial, uint8_t request, uint8_t code) {
  try {
    platform::MutexLock lock(mutex_);
    SimAdapter *adapter = findLocked(serial);
    if (adapter == nullptr) {
      return -1;
    }
    adapter->forceResult(request, code);
    return 0;
  } catch (...) {
    return -1;
  }
}

int SimPlatform::replug(const char *serial) {
  try {
    platform::MutexLock lock(mutex_);
    SimAdapter *adapter = findLocked(serial);
    // The conditional covers the whole && expression: 0 needs both a known serial and a replug the
    // adapter accepted.
    return adapter != nullptr && adapter->replug() ? 0 : -1;
  } catch (...) {
    return -1;
  }
}

int SimPlatform::setErrorCounters(const char *serial, uint32_t transmitErrors,
                                  uint32_t receiveErrors) {
  if (transmitErrors > BUS_OFF_TRANSMIT_ERRORS || receiveErrors > MAX_RECEIVE_ERRORS) {
    return -1;
  }
  try {
    platform::MutexLock lock(mutex_);
    SimAdapter *adapter = findLocked(serial);
    if (adapter == nullptr || adapter->unplugged()) {
      return -1;
    }
    adapter->setErrorCounters({transmitErrors, receiveErrors});
    return 0;
  } catch (...) {
    return -1;
  }
}

int SimPlatform::getErrorCounters(const char *serial, uint32_t *transmitErrors,
                                  uint32_t *receiveErrors) {
  try {
    platform::MutexLock lock(mutex_);
    SimAdapter *adapter = findLocked(serial);
    if (adapter == nullptr) {
      return -1;
    }
    const ErrorCounters counters = adapter->errorCounters();
    if (transmitErrors != nullptr) {
      *transmitErrors = counters.transmit;
    }
    if (receiveErrors != nullptr) {
      *receiveErrors = counters.receive;
    }
    return 0;
  } catch (...) {
    return -1;
  }
}

// A rate of 0 removes the phantom: the checks are skipped and, apart from node, the other
// arguments are ignored. Otherwise they are checked and packed into a frame before the lock is
// taken.
int SimPlatform::setPhantom(uint32_t node, uint32_t bitRate, uint32_t flags, uint32_t id,
                            uint32_t length, uint32_t framesPerSecond) {
  BusFrame frame{};
  uint32_t bitKey = 0;
  if (framesPerSecond != 0) {
    const uint32_t idMask =
        (flags & FRAME_FLAG_EXTENDED) != 0 ? ID_MASK_EXTENDED : ID_MASK_STANDARD;
    // The zero test must stay first, as the remainder would divide by zero. A bit rate has to
    // divide the clock exactly, and id 0x800 is refused without the extended flag because it
    // exceeds 0x7FF.
    if (bitRate == 0 || CONTROLLER_CLOCK_HZ % bitRate != 0 ||
        (flags & ~uint32_t{FRAME_FLAG_EXTENDED | FRAME_FLAG_REMOTE}) != 0 || (id & ~idMask) != 0 ||
        length > MAX_DATA_BYTES) {
      return -1;
    }
    bitKey = static_cast<uint32_t>(CONTROLLER_CLOCK_HZ / bitRate);
    frame.bytes[0] = static_cast<uint8_t>(flags);
    // The id is stored high byte first: 0x12345678 becomes 12 34 56 78 in bytes 1 to 4. Bytes
    // after the length stay zero from the initializer.
    frame.bytes[1] = static_cast<uint8_t>(id >> 24);
    frame.bytes[2] = static_cast<uint8_t>(id >> 16);
    frame.bytes[3] = static_cast<uint8_t>(id >> 8);
    frame.bytes[4] = static_cast<uint8_t>(id);
    frame.bytes[5] = static_cast<uint8_t>(length);
  }
  try {
    platform::MutexLock lock(mutex_);
    return adaptersLocked().bus().setPhantom(node, bitKey, frame, framesPerSecond) ? 0 : -1;
  } catch (...) {
    return -1;
  }
}

} // namespace canalusb::sim
