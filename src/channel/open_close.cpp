// The open and close sequences of a channel.
#include "channel/channel.h"
#include "channel/workers.h"
#include "platform/diag_log.h"
#include "usb/device_discovery.h"

namespace canalusb {
namespace {

constexpr uint32_t SETTLE_PAUSE_MS = 100;
constexpr uint8_t ADAPTER_STATE_CONFIGURED = 1;
constexpr uint8_t ADAPTER_STATE_STARTED = 2;

void logRefusal(const char *step, const CommandResult &result) {
  char text[128];
  CANALUSB_LOG(Error, "open failed: %s: %s", step, describe(result, text, sizeof text));
}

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
  txQueue.arrival().set();
  rxThread.join();
  txThread.join();
}

// Requests still in progress end first; later ones fail without traffic, so nothing can
// reach the interface once it is freed.
void Channel::releaseDevice() {
  commands.detach();
  closeDevice(*platform, usbDevice);
}

bool Channel::failOpen(const char *step, const CommandResult *why) {
  if (why != nullptr) {
    logRefusal(step, *why);
  } else {
    CANALUSB_LOG(Error, "open failed: %s", step);
  }
  stopWorkers();
  releaseDevice();
  return false;
}

bool Channel::open(const char *text, uint32_t flags, uint8_t start) {
  if (isOpen.load()) {
    return false;
  }
  try {
    return openSequence(text, flags, start);
  } catch (...) {
    // Out of memory at any step (the backend's, a thread's state): every step taken is undone.
    stopWorkers();
    releaseDevice();
    return false;
  }
}

bool Channel::openSequence(const char *text, uint32_t flags, uint8_t start) {
  if (!parseDrvParams(text)) {
    return false;
  }
  openFlags = flags;
  if (openDevice(*platform, usbDevice, serialText) < 0) {
    return false;
  }
  commands.attach(usbDevice.interfaceHandle);
  uint32_t devId = 0;
  if (const CommandResult read = commands.usbGetDeviceId(&devId); !read) {
    logRefusal("reading the device id", read);
    releaseDevice();
    return false;
  }
  if (static_cast<int32_t>(devId) != deviceId) {
    CANALUSB_LOG(Error, "open failed: the adapter's device id is %d, the open string asks for %d",
                 static_cast<int32_t>(devId), deviceId);
    releaseDevice();
    return false;
  }
  isOpen.store(true);
  deviceAlive.store(true);
  rxRun.store(true);
  txRun.store(true);
  if (!rxThread.start(&receiveWorker, this, true)) {
    return failOpen("no receive thread could be started", nullptr);
  }
  if (!txThread.start(&transmitWorker, this, true)) {
    return failOpen("no transmit thread could be started", nullptr);
  }
  platform::sleepMs(SETTLE_PAUSE_MS);
  rxQueue.clear();
  txQueue.clear();
  uint8_t state = 0;
  if (commands.usbGetState(&state) &&
      (state == ADAPTER_STATE_CONFIGURED || state == ADAPTER_STATE_STARTED)) {
    (void)commands.usbStop();
    (void)commands.usbDeconfigure();
  }
  if (const CommandResult configured = commands.usbConfigure(timing, openFlags); !configured) {
    return failOpen("configuring the bit timing", &configured);
  }
  if (start == 1) {
    if (const CommandResult started = commands.usbStart(); !started) {
      return failOpen("starting the CAN interface", &started);
    }
  }
  return true;
}

bool Channel::close() {
  (void)commands.usbStop();
  (void)commands.usbDeconfigure();
  platform::sleepMs(SETTLE_PAUSE_MS);
  stopWorkers();
  releaseDevice();
  rxQueue.clear();
  txQueue.clear();
  return true;
}

} // namespace canalusb
