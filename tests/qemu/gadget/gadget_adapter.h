// One adapter as a FunctionFS function: the adapter model behind ep0's class requests and the
// two bulk endpoints. Three threads serve it: ep0's events, bulk OUT (frames to the bus) and
// bulk IN (the model's IN FIFO to the host). They run for as long as the firmware process
// runs, which is until the guest powers off.
//
// The host configuring the device powers the model up; the host going away (the UDC unbound,
// or the device reset) unplugs it, so every (re)connection starts from the power-up state.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "backends/sim/adapter_model.h"
#include "common/adapter_bus.h"
#include "common/controlled_adapter.h"

struct usb_ctrlrequest;

namespace canalusb::qemu {

class GadgetAdapter final : public ControlledAdapter, public PipeControls, public BusMember {
public:
  // functionDir: where its FunctionFS instance is mounted; gadgetDir: its configfs gadget.
  GadgetAdapter(sim::AdapterConfig config, std::string functionDir, std::string gadgetDir,
                const AdapterBus &bus);
  GadgetAdapter(const GadgetAdapter &) = delete;
  GadgetAdapter &operator=(const GadgetAdapter &) = delete;

  // Writes the descriptors, opens the endpoints and starts serving; false (with a message on
  // stderr) when FunctionFS refuses.
  bool start();

  const std::string &serialText() const override { return serialText_; }
  void deliverFromBus(uint32_t bitKey, const sim::BusFrame *frames, uint32_t count) override;
  sim::InjectResult inject(const uint8_t *bytes, uint32_t length) override;
  void forceResult(uint8_t request, uint8_t code) override;
  void stallRequest(uint8_t request, bool stalled) override;
  // Stopping OUT returns once no read is pending, so no packet is taken after it.
  void setBulkIn(bool serving) override;
  void setBulkOut(bool serving) override;
  bool feed(uint32_t count) override;
  uint32_t transmittedFrames() override;
  bool awaitTransmitted(uint32_t target, std::chrono::milliseconds limit) override;
  void setAnswering(bool answering) override;
  // Unbinds the gadget from its UDC, and binds it to the same one again.
  const char *unplug() override;
  const char *replug() override;
  PipeControls *pipeControls() override { return this; }

private:
  void serveEndpointZero();
  void answerSetup(const usb_ctrlrequest &request);
  void serveBulkOut();
  void serveBulkIn();
  void waitUntilBulkOutServed(std::unique_lock<std::mutex> &lock);

  const std::string serialText_;
  const std::string functionDir_;
  const std::string gadgetDir_;
  std::string unboundUdc_; // the UDC while unplugged; touched by the control thread only
  const AdapterBus &bus_;
  int endpointZero_ = -1;
  int bulkOut_ = -1;
  int bulkIn_ = -1;
  std::mutex mutex_;
  std::condition_variable inReady_;
  std::condition_variable outChanged_; // servingOut_ or outParked_
  // The transmit count reached the nearest count awaited. Woken only then, not at every
  // packet: a waiter woken at every packet would take the guest's processors from the program
  // being measured while it sends.
  std::condition_variable transmitReached_;
  uint32_t nearestAwaited_ = UINT32_MAX; // the smallest count a waiter awaits
  std::array<bool, 256> stalledRequests_{};
  bool servingIn_ = true;
  bool servingOut_ = true;
  bool outParked_ = false; // the bulk OUT thread waits for servingOut_, with no read pending
  bool answering_ = false; // transmitted frames come back from the bus at once
  sim::AdapterModel model_;
  std::thread endpointZeroThread_;
  std::thread bulkOutThread_;
  std::thread bulkInThread_;
};

} // namespace canalusb::qemu
