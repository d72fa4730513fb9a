// The object behind one handle: settings, state flags and gates, queues, workers, the adapter.
//
// Threads: the application's threads call the operations, any number at once; the receive
// worker fills rxQueue and the transmit worker drains txQueue. open and close are run by the
// channel table's owner of the handle, one at a time, with no other call inside the channel
// during open (it is not yet published) and only calls that the close wakes during close.
#pragma once

#include <atomic>
#include <cstdint>

#include "canalusb/canal.h"
#include "channel/clock_offset.h"
#include "channel/drv_params.h"
#include "channel/message_queue.h"
#include "platform/thread.h"
#include "usb/adapter_commands.h"
#include "usb/usb_device.h"
#include "usb/usb_platform.h"

namespace canalusb {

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

  // Wakes every call blocked on this channel's events (used when the flags are cleared).
  void wakeBlockedCalls();
  // True on the channel's receive or transmit worker (where a log handler may run).
  bool isOneOfItsWorkers() const;
  // Called by each worker as it starts.
  void markWorkerThread() const;

  // ---- fields ----
  UsbPlatform *platform;
  platform::WorkerThread rxThread;
  platform::WorkerThread txThread;
  char16_t serialText[SERIAL_TEXT_UNITS] = {};
  int32_t deviceId = 0;
  uint16_t bitrateKbps = 0;
  BitTiming timing;
  uint32_t openFlags = 0;
  std::atomic<bool> rxRun{false};
  std::atomic<bool> txRun{false};
  std::atomic<bool> isOpen{false};
  std::atomic<bool> deviceAlive{false};
  UsbDevice usbDevice;
  AdapterCommands commands;
  MessageQueue rxQueue{MessageQueue::Kind::Receive};
  MessageQueue txQueue{MessageQueue::Kind::Transmit};
  ClockOffset clockOffset; // kept by the receive worker

private:
  int32_t queryValue(CommandResult (AdapterCommands::*request)(uint32_t *), uint32_t *value);
  int32_t gateAdapter() const;
  bool openSequence(const char *text, uint32_t flags, uint8_t start);
  bool failOpen(const char *step, const CommandResult *why);
  void stopWorkers();
  void releaseDevice();
};

} // namespace canalusb
