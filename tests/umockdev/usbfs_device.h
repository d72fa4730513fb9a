// The usbfs side of an emulated USB device: answers the ioctls that libusb issues on
// /dev/bus/usb/BBB/DDD (capabilities, claims, URB submit/reap/discard, clear-halt) and hands
// the transfers to a UsbDeviceBehaviour. Control and bulk OUT URBs complete at once; bulk IN
// URBs wait until the behaviour has a packet, checked on every ioctl (libusb polls the
// emulated descriptor without pause, so that happens often).
#pragma once

#include <umockdev.h>

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

namespace canalusb::umockdev_test {

class UsbDeviceBehaviour {
public:
  virtual ~UsbDeviceBehaviour() = default;

  // setup is the 8-byte setup packet; data holds wLength bytes, an IN reply goes there.
  // Returns the data-stage bytes moved, or -1 to stall the request.
  virtual int control(const uint8_t *setup, uint8_t *data, uint16_t length) = 0;

  enum class OutAnswer { Accept, Stall, Hold };
  virtual OutAnswer bulkOut(uint8_t endpoint, const uint8_t *data, uint32_t length) = 0;

  enum class InAnswer { Packet, Nothing, Stall };
  virtual InAnswer bulkIn(uint8_t endpoint, uint8_t *buffer, uint32_t capacity,
                          uint32_t *length) = 0;
};

class UsbfsDevice {
public:
  explicit UsbfsDevice(UsbDeviceBehaviour &behaviour);
  UsbfsDevice(const UsbfsDevice &) = delete;
  UsbfsDevice &operator=(const UsbfsDevice &) = delete;
  ~UsbfsDevice();

  UMockdevIoctlBase *handler() const { return handler_; }

  // Completes every waiting URB with -ENODEV and fails every later ioctl with ENODEV.
  void disconnect();

  size_t submittedUrbs() const;
  size_t waitingInUrbs() const;
  std::vector<uint8_t> clearedHalts() const;
  // A kernel driver bound to interface 0, which a claim with disconnect unbinds.
  void bindKernelDriver();
  bool kernelDriverBound() const;

private:
  struct Urb {
    UMockdevIoctlData *urbData;    // referenced
    UMockdevIoctlData *bufferData; // referenced; null without a buffer
  };

  static gboolean onIoctl(UMockdevIoctlBase *handler, UMockdevIoctlClient *client, gpointer self);
  static void onClientVanished(UMockdevIoctlBase *handler, UMockdevIoctlClient *client,
                               gpointer self);
  bool handle(UMockdevIoctlClient *client);
  void submit(UMockdevIoctlClient *client, UMockdevIoctlData *arg);
  void reap(UMockdevIoctlClient *client, UMockdevIoctlData *arg);
  void discard(UMockdevIoctlClient *client, UMockdevIoctlData *arg);
  void claim(UMockdevIoctlClient *client, UMockdevIoctlData *arg, bool release);
  void driverControl(UMockdevIoctlClient *client, UMockdevIoctlData *arg);
  void finish(const Urb &urb, int status, int actualLength);
  void pumpIn();

  UsbDeviceBehaviour &behaviour_;
  UMockdevIoctlBase *handler_;
  mutable std::mutex mutex_;
  std::deque<Urb> completed_;
  std::deque<Urb> waitingIn_;
  std::deque<Urb> heldOut_;
  std::map<unsigned, UMockdevIoctlClient *> claims_;
  std::vector<uint8_t> clearedHalts_;
  size_t submitted_ = 0;
  bool disconnected_ = false;
  bool driverBound_ = false;
};

} // namespace canalusb::umockdev_test
