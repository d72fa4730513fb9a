// Channel construction, destruction, gates and the information operations.
#include "channel/channel.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace canalusb {

Channel::Channel(UsbPlatform &usbPlatform) : platform(&usbPlatform), commands(usbPlatform) {
  usbDevice.deviceOpen = 0;
}

// The workers must be joined here, before member destruction starts: the queues are declared after
// the thread objects, so they are destroyed first, and a worker still running would touch a dead
// queue.
Channel::~Channel() {
  isOpen.store(false);
  deviceAlive.store(false);
  // The close sequence has normally ended the workers and emptied the queues already.
  rxRun.store(false);
  txRun.store(false);
  rxThread.join();
  txThread.join();
  // The queues free what they still hold.
}

namespace {
// Each thread has its own copy, null until that thread marks itself. The pointer is only compared,
// never dereferenced.
thread_local const Channel *workerThreadOf = nullptr;
} // namespace

bool Channel::isOneOfItsWorkers() const {
  return workerThreadOf == this;
}

// Must run on the worker itself, because it sets the calling thread's copy; called from the thread
// that starts the worker, it would mark the wrong one.
void Channel::markWorkerThread() const {
  workerThreadOf = this;
}

// Receivers wait for an arrival and senders for space, so both events are set to reach calls
// blocked in either direction.
void Channel::wakeBlockedCalls() {
  rxQueue.arrival().set();
  txQueue.space().set();
}

// The order decides the error: with both flags clear the answer is NOT_OPEN, and HARDWARE is left
// for an open channel whose adapter is gone. The flags may change right after the check, so a
// request that follows can still fail.
int32_t Channel::gateAdapter() const {
  if (!isOpen.load()) {
    return CANAL_ERROR_NOT_OPEN;
  }
  if (!deviceAlive.load()) {
    return CANAL_ERROR_HARDWARE;
  }
  return CANAL_ERROR_SUCCESS;
}

// Shared body of the plain number queries; request selects the adapter command. The pointer is
// checked before the gate, so null on a closed channel gives PARAMETER.
int32_t Channel::queryValue(CommandResult (AdapterCommands::*request)(uint32_t *),
                            uint32_t *value) {
  if (value == nullptr) {
    return CANAL_ERROR_PARAMETER;
  }
  if (const int32_t gate = gateAdapter(); gate != CANAL_ERROR_SUCCESS) {
    return gate;
  }
  // The request fills a local, so the caller's value stays untouched when it fails.
  uint32_t local = 0;
  if (!(commands.*request)(&local)) {
    return CANAL_ERROR_COMMUNICATION;
  }
  *value = local;
  return CANAL_ERROR_SUCCESS;
}

int32_t Channel::getBootloaderVersion(uint32_t *value) {
  return queryValue(&AdapterCommands::usbGetBootloaderVersion, value);
}
int32_t Channel::getDeviceId(uint32_t *value) {
  return queryValue(&AdapterCommands::usbGetDeviceId, value);
}
int32_t Channel::getFirmwareVersion(uint32_t *value) {
  return queryValue(&AdapterCommands::usbGetFirmwareVersion, value);
}
int32_t Channel::getHardwareVersion(uint32_t *value) {
  return queryValue(&AdapterCommands::usbGetHardwareVersion, value);
}
int32_t Channel::getSerialNumber(uint32_t *value) {
  return queryValue(&AdapterCommands::usbGetSerialNumber, value);
}
int32_t Channel::getVidPid(uint32_t *value) {
  return queryValue(&AdapterCommands::usbGetVidPid, value);
}

int32_t Channel::getStatus(canalStatus *status) {
  if (status == nullptr) {
    return CANAL_ERROR_PARAMETER;
  }
  if (const int32_t gate = gateAdapter(); gate != CANAL_ERROR_SUCCESS) {
    return gate;
  }
  canalStatus local;
  // Zeroed first, so a field the request leaves alone reaches the caller as 0.
  std::memset(&local, 0, sizeof local);
  if (!commands.usbGetStatus(&local)) {
    return CANAL_ERROR_COMMUNICATION;
  }
  std::memcpy(status, &local, sizeof local);
  return CANAL_ERROR_SUCCESS;
}

// Here the gate comes before the null check, the reverse of getStatus: null on a closed channel
// gives NOT_OPEN.
int32_t Channel::getStatistics(canalStatistics *statistics) {
  if (const int32_t gate = gateAdapter(); gate != CANAL_ERROR_SUCCESS) {
    return gate;
  }
  if (statistics == nullptr) {
    return CANAL_ERROR_PARAMETER;
  }
  // Produced into a record of this call's own, so concurrent callers never share one.
  canalStatistics local{};
  if (!commands.usbGetStatistics(&local)) {
    return CANAL_ERROR_COMMUNICATION;
  }
  // Frames dropped at the receive queue's limit are lost as surely as the adapter's overruns,
  // and a CANAL application reads loss nowhere else.
  local.cntOverruns += rxQueue.dropped();
  std::memcpy(statistics, &local, sizeof local);
  return CANAL_ERROR_SUCCESS;
}

// A size of 0 is refused because the terminator needs a byte, and size - 1 below would wrap
// around.
int32_t Channel::getVendor(uint32_t size, char *buffer) {
  if (buffer == nullptr || size == 0) {
    return CANAL_ERROR_PARAMETER;
  }
  if (const int32_t gate = gateAdapter(); gate != CANAL_ERROR_SUCCESS) {
    return gate;
  }
  char local[VENDOR_STRING_BYTES] = {};
  if (!commands.usbGetVendorText(size < VENDOR_STRING_BYTES ? size : VENDOR_STRING_BYTES, local)) {
    return CANAL_ERROR_COMMUNICATION;
  }
  // Bounded by the caller's size; a buffer too small gets a cut, terminated text.
  const size_t textLength = std::strlen(local);
  // With 10 characters of text and a size of 8, 7 are copied and the terminator goes into
  // buffer[7]; with a size of 11 all 10 fit.
  const size_t copied = textLength < size ? textLength : size - 1;
  std::memcpy(buffer, local, copied);
  buffer[copied] = '\0';
  return CANAL_ERROR_SUCCESS;
}

namespace {

// Shows the top three bytes and leaves out the lowest: 0x01020300 becomes 1.2.3. The longest
// result, 255.255.255, fits text with its terminator.
void appendVersion(char *buffer, size_t capacity, uint32_t version) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u", (version >> 24) & 0xFFu, (version >> 16) & 0xFFu,
                (version >> 8) & 0xFFu);
  const size_t used = std::strlen(buffer);
  std::snprintf(buffer + used, capacity - used, "%s", text);
}

// Buffer must already hold a terminated string shorter than capacity; text that doesn't fit is
// cut.
void appendText(char *buffer, size_t capacity, const char *text) {
  const size_t used = std::strlen(buffer);
  std::snprintf(buffer + used, capacity - used, "%s", text);
}

} // namespace

// Builds hardware;firmware;vendor, such as 1.2.3;4.5.6;name. Only isOpen is checked, so a closed
// channel gives an empty string, while an open one with a dead adapter still makes the requests.
void Channel::getVendorString(char *buffer) {
  buffer[0] = '\0';
  if (!isOpen.load()) {
    return;
  }
  // A request that fails delivers nothing: its version shows as 0.0.0, its text as empty.
  uint32_t hardware = 0;
  uint32_t firmware = 0;
  char vendor[VENDOR_STRING_BYTES] = {};
  (void)commands.usbGetHardwareVersion(&hardware);
  (void)commands.usbGetFirmwareVersion(&firmware);
  (void)commands.usbGetVendorText(VENDOR_STRING_BYTES, vendor);
  appendVersion(buffer, VENDOR_STRING_BYTES, hardware);
  appendText(buffer, VENDOR_STRING_BYTES, ";");
  appendVersion(buffer, VENDOR_STRING_BYTES, firmware);
  appendText(buffer, VENDOR_STRING_BYTES, ";");
  // Versions and separators take at most 24 characters, which leaves at least 231 for the vendor
  // text before it is cut.
  appendText(buffer, VENDOR_STRING_BYTES, vendor);
}

int32_t Channel::interfaceStart() {
  if (const int32_t gate = gateAdapter(); gate != CANAL_ERROR_SUCCESS) {
    return gate;
  }
  return commands.usbStart() ? CANAL_ERROR_SUCCESS : CANAL_ERROR_COMMUNICATION;
}

int32_t Channel::interfaceStop() {
  if (const int32_t gate = gateAdapter(); gate != CANAL_ERROR_SUCCESS) {
    return gate;
  }
  return commands.usbStop() ? CANAL_ERROR_SUCCESS : CANAL_ERROR_COMMUNICATION;
}

bool Channel::setFilter(uint32_t) {
  return isOpen.load() && deviceAlive.load();
}

bool Channel::setMask(uint32_t) {
  return isOpen.load() && deviceAlive.load();
}

// Unlike gateAdapter, this reports a dead adapter as NOT_OPEN too; setFilter29bit does the same.
int32_t Channel::setFilter11bit(int32_t type, uint32_t first, uint32_t second) {
  if (!isOpen.load() || !deviceAlive.load()) {
    return CANAL_ERROR_NOT_OPEN;
  }
  return commands.usbSetFilter11bit(type, first, second) ? CANAL_ERROR_SUCCESS
                                                         : CANAL_ERROR_COMMUNICATION;
}

int32_t Channel::setFilter29bit(int32_t type, uint32_t first, uint32_t second) {
  if (!isOpen.load() || !deviceAlive.load()) {
    return CANAL_ERROR_NOT_OPEN;
  }
  return commands.usbSetFilter29bit(type, first, second) ? CANAL_ERROR_SUCCESS
                                                         : CANAL_ERROR_COMMUNICATION;
}

bool Channel::parseDrvParams(const char *text) {
  OpenParameters parsed;
  const bool accepted = parseOpenParameters(text, &parsed);
  // The settings are copied even when the text is refused, so a caller must go by the returned
  // value and not by the fields.
  deviceId = parsed.deviceId;
  std::memcpy(serialText, parsed.serialText, sizeof serialText);
  bitrateKbps = parsed.bitrateKbps;
  timing = parsed.timing;
  return accepted;
}

} // namespace canalusb
