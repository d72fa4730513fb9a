// The object behind one handle: settings, state flags and gates, queues, workers, the adapter.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "canalusb/canal.h"
#include "channel/drv_params.h"
#include "channel/node_list.h"
#include "platform/event.h"
#include "platform/thread.h"
#include "usb/usb_device.h"
#include "usb/usb_platform.h"

namespace canalusb {

inline constexpr uint32_t QUEUE_LIMIT = 500000;
inline constexpr uint32_t VENDOR_STRING_BYTES = 256;

class Channel {
public:
  explicit Channel(UsbPlatform &platform);
  ~Channel();
  Channel(const Channel &) = delete;
  Channel &operator=(const Channel &) = delete;

  // Information, start and stop, filters (gate, then one control request).
  int32_t getBootloaderVersion(uint32_t *value);
  int32_t getDeviceId(uint32_t *value);
  int32_t getFirmwareVersion(uint32_t *value);
  int32_t getHardwareVersion(uint32_t *value);
  int32_t getSerialNumber(uint32_t *value);
  int32_t getVidPid(uint32_t *value);
  int32_t getStatus(canalStatus *status);
  int32_t getStatistics(canalStatistics *statistics);
  int32_t getVendor(uint32_t size, char *buffer);
  void getVendorString(char *buffer); // buffer of VENDOR_STRING_BYTES
  int32_t interfaceStart();
  int32_t interfaceStop();
  bool setFilter(uint32_t filter);
  bool setMask(uint32_t mask);
  int32_t setFilter11bit(int32_t type, uint32_t first, uint32_t second);
  int32_t setFilter29bit(int32_t type, uint32_t first, uint32_t second);

  // Queues.
  int32_t send(const canalMsg *msg);
  int32_t blockingSend(const canalMsg *msg, uint32_t timeout);
  int32_t receive(canalMsg *msg);
  int32_t blockingReceive(canalMsg *msg, uint32_t timeout);
  uint32_t dataAvailable();

  // Open and close sequences.
  bool parseDrvParams(const char *text);
  bool open(const char *text, uint32_t flags, uint8_t start);
  bool close();

  // Command layer: one control request and its result read-back each.
  bool usbConfigure();
  bool usbDeconfigure();
  bool usbStart();
  bool usbStop();
  bool usbSetFilter11bit(int32_t type, uint32_t first, uint32_t second);
  bool usbSetFilter29bit(int32_t type, uint32_t first, uint32_t second);
  bool usbGetStatus(canalStatus *status);
  bool usbGetStatistics(canalStatistics *statistics);
  bool usbGetHardwareVersion(uint32_t *value);
  bool usbGetFirmwareVersion(uint32_t *value);
  bool usbGetBootloaderVersion(uint32_t *value);
  bool usbGetSerialNumber(uint32_t *value);
  bool usbGetVidPid(uint32_t *value);
  bool usbGetDeviceId(uint32_t *value);
  bool usbGetVendorText(uint32_t capacity, char *dest);
  bool usbGetState(uint8_t *state);
  bool usbGetLastErrorCode(uint8_t *code);

  // Wakes every call blocked on this channel's events (used when the flags are cleared).
  void wakeBlockedCalls();

  // ---- fields ----
  UsbPlatform *platform;
  platform::WorkerThread rxThread;
  platform::WorkerThread txThread;
  char16_t serialText[SERIAL_TEXT_UNITS] = {};
  int32_t deviceId = 0;
  uint16_t bitrateKbps = 0;
  uint8_t tseg1 = 0;
  uint8_t tseg2 = 0;
  uint8_t sjw = 0;
  uint16_t prescaler = 0;
  uint32_t openFlags = 0;
  canalStatistics stats{};
  std::atomic<bool> rxRun{false};
  std::atomic<bool> txRun{false};
  std::atomic<bool> isOpen{false};
  std::atomic<bool> deviceAlive{false};
  UsbDevice usbDevice;
  NodeListHelper *listHelper = nullptr;
  NodeList rxList;
  NodeList txList;
  std::mutex rxMutex;
  std::mutex txMutex;
  platform::ManualResetEvent rxEvent{false};
  platform::ManualResetEvent txSpaceEvent{true};
  platform::ManualResetEvent txEvent{false};
  // Serialises a control request with its result read-back, so that two threads'
  // read-backs cannot swap. Never held together with a queue mutex.
  std::mutex commandMutex;

private:
  int32_t queryValue(bool (Channel::*request)(uint32_t *), uint32_t *value);
  int32_t gateAdapter() const;
  bool failOpen();
  void stopWorkers();
};

// The worker routines (thread entry points; the argument is the Channel).
void receiveWorker(void *channel);
void transmitWorker(void *channel);

} // namespace canalusb
