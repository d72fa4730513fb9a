// An adapter plugged into the testbed: the descriptors of its shape, the MS OS 2.0 vendor
// request, and the adapter model behind the class requests and the bulk pipes. It records
// what reaches it, and can stall or hold the bulk pipes, deny access and be unplugged.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backends/sim/adapter_model.h"
#include "emulated_descriptors.h"
#include "testbed.h"
#include "usbfs_device.h"

namespace canalusb::umockdev_test {

struct AdapterOptions {
  DeviceShape shape;
  uint32_t deviceId = 0;
  bool bosInSysfs = true;    // the kernel keeps a copy of the BOS descriptor
  bool accessDenied = false; // the device node cannot be opened
  bool kernelDriver = false; // a kernel driver is bound to interface 0
};

struct ControlRecord {
  uint8_t setup[8];
  Bytes data; // OUT data stage as sent; empty for IN requests
};

class EmulatedAdapter final : public UsbDeviceBehaviour {
public:
  EmulatedAdapter(Testbed &testbed, AdapterOptions options);
  EmulatedAdapter(const EmulatedAdapter &) = delete;
  EmulatedAdapter &operator=(const EmulatedAdapter &) = delete;
  ~EmulatedAdapter() override;

  bool plugged() const { return !sysfsPath_.empty(); }
  uint8_t deviceNumber() const { return deviceNumber_; }
  // Pulls the plug: waiting transfers fail, the model stalls, the device leaves the testbed.
  // Descriptors still open keep getting ENODEV until the adapter object is destroyed.
  void unplug();

  // Runs f(model) under the adapter's lock.
  template <class F> auto withModel(F f) {
    std::lock_guard<std::mutex> lock(mutex_);
    return f(model_);
  }
  std::vector<Bytes> outPackets() const;
  std::vector<uint32_t> inPacketLengths() const;
  std::vector<ControlRecord> controlRequests() const;
  // Every URB submitted to the device, control and bulk.
  size_t requestCount() const { return usbfs_.submittedUrbs(); }
  size_t waitingInTransfers() const { return usbfs_.waitingInUrbs(); }
  std::vector<uint8_t> clearedHalts() const { return usbfs_.clearedHalts(); }
  bool kernelDriverBound() const { return usbfs_.kernelDriverBound(); }
  // Lets the device node be opened again (or not).
  void setAccessDenied(bool denied);

  void stallNextIn();
  void stallNextOut();
  // While held, bulk OUT transfers are neither accepted nor refused.
  void holdOut(bool hold);

  int control(const uint8_t *setup, uint8_t *data, uint16_t length) override;
  OutAnswer bulkOut(uint8_t endpoint, const uint8_t *data, uint32_t length) override;
  InAnswer bulkIn(uint8_t endpoint, uint8_t *buffer, uint32_t capacity, uint32_t *length) override;

private:
  int standardRequest(const uint8_t *setup, uint8_t *data, uint16_t length);

  Testbed &testbed_;
  AdapterOptions options_;
  mutable std::mutex mutex_;
  sim::AdapterModel model_;
  std::vector<Bytes> outPackets_;
  std::vector<uint32_t> inPacketLengths_;
  std::vector<ControlRecord> controlRequests_;
  bool stallIn_ = false;
  bool stallOut_ = false;
  bool holdOut_ = false;
  UsbfsDevice usbfs_;
  uint8_t deviceNumber_;
  std::string sysfsPath_;
  bool unplugged_ = false;
};

} // namespace canalusb::umockdev_test
