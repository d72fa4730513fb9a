// The open and close sequences of a channel.
#include "channel/channel.h"
#include "usb/device_discovery.h"

namespace canalusb {
namespace {

constexpr uint32_t SETTLE_PAUSE_MS = 100;
constexpr uint8_t ADAPTER_STATE_CONFIGURED = 1;
constexpr uint8_t ADAPTER_STATE_STARTED = 2;

} // namespace

void Channel::stopWorkers() {
  rxRun.store(false);
  txRun.store(false);
  isOpen.store(false);
  deviceAlive.store(false);
  // Calls blocked on this channel wake, see the cleared flags and leave.
  wakeBlockedCalls();
  // The transmit worker sees its cleared flag at once; the receive worker within one read
  // time-out.
  txEvent.set();
  rxThread.join();
  txThread.join();
}

bool Channel::failOpen() {
  stopWorkers();
  closeDevice(*platform, usbDevice);
  return false;
}

bool Channel::open(const char *text, uint32_t flags, uint8_t start) {
  if (isOpen.load()) {
    return false;
  }
  if (!parseDrvParams(text)) {
    return false;
  }
  openFlags = flags;
  if (openDevice(*platform, usbDevice, serialText) < 0) {
    return false;
  }
  uint32_t devId = 0;
  if (!usbGetDeviceId(&devId) || static_cast<int32_t>(devId) != deviceId) {
    closeDevice(*platform, usbDevice);
    return false;
  }
  isOpen.store(true);
  deviceAlive.store(true);
  rxRun.store(true);
  txRun.store(true);
  if (!rxThread.start(&receiveWorker, this, true)) {
    return failOpen();
  }
  if (!txThread.start(&transmitWorker, this, true)) {
    return failOpen();
  }
  platform::sleepMs(SETTLE_PAUSE_MS);
  {
    std::lock_guard<std::mutex> lock(rxMutex);
    listHelper->removeAll(&rxList);
  }
  {
    std::lock_guard<std::mutex> lock(txMutex);
    listHelper->removeAll(&txList);
  }
  uint8_t state = 0;
  if (usbGetState(&state) &&
      (state == ADAPTER_STATE_CONFIGURED || state == ADAPTER_STATE_STARTED)) {
    (void)usbStop();
    (void)usbDeconfigure();
  }
  if (!usbConfigure()) {
    return failOpen();
  }
  if (start == 1 && !usbStart()) {
    return failOpen();
  }
  return true;
}

bool Channel::close() {
  (void)usbStop();
  (void)usbDeconfigure();
  platform::sleepMs(SETTLE_PAUSE_MS);
  stopWorkers();
  closeDevice(*platform, usbDevice);
  {
    std::lock_guard<std::mutex> lock(rxMutex);
    listHelper->removeAll(&rxList);
  }
  {
    std::lock_guard<std::mutex> lock(txMutex);
    listHelper->removeAll(&txList);
  }
  return true;
}

} // namespace canalusb
