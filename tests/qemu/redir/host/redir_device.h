// One device that QEMU's usb-redir presents to the guest, answered here on the host: the
// usbredir protocol (libusbredirparser) over QEMU's chardev socket, the descriptors of its
// presentation, and the adapter model behind its class requests and bulk endpoints 0x01 and
// 0x81. Connecting to the socket plugs the device in, disconnecting unplugs it.
//
// Everything runs on the caller's one thread (canalusb_redir's poll loop): no locks. The guest
// configuring the device powers the model up; a reset or the unplug takes it down again.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>

#include "backends/sim/adapter_model.h"
#include "common/adapter_bus.h"
#include "common/controlled_adapter.h"
#include "presentations.h"

struct usbredirparser;
struct usb_redir_control_packet_header;
struct usb_redir_bulk_packet_header;

namespace canalusb::qemu::redir {

class RedirDevice final : public ControlledAdapter, public FrameControls, public BusMember {
public:
  RedirDevice(sim::AdapterConfig config, Presentation presentation, std::string socketPath,
              const AdapterBus &bus);
  RedirDevice(const RedirDevice &) = delete;
  RedirDevice &operator=(const RedirDevice &) = delete;
  ~RedirDevice() override;

  const std::string &serialText() const override { return serialText_; }
  // Connects to the device's socket; false when QEMU is not listening on it.
  bool plug();
  // The control commands' unplug (disconnects) and replug (connects again).
  const char *unplug() override;
  const char *replug() override;
  bool plugged() const { return parser_ != nullptr; }
  int descriptor() const { return fd_; }
  bool hasOutput() const;
  // Takes in and answers what QEMU sent; false when the connection ended (then unplugged).
  bool receive();
  // Answers waiting bulk IN transfers from the model and writes out what is queued.
  void flush();

  void deliverFromBus(uint32_t bitKey, const sim::BusFrame *frames, uint32_t count) override;
  sim::InjectResult inject(const uint8_t *bytes, uint32_t length) override;
  void forceResult(uint8_t request, uint8_t code) override { model_.forceResult(request, code); }
  // The look-alikes must get none.
  std::optional<uint32_t> classRequests() const override { return classRequests_; }
  FrameControls *frameControls() override { return this; }
  // Queued at once; the loop's next flush answers the waiting reads.
  bool feed(uint32_t count) override;
  uint32_t transmittedFrames() override { return model_.statistics().transmitFrames; }
  // Answers at once: the loop that serves the devices asks again (canalusb_redir).
  bool awaitTransmitted(uint32_t target, std::chrono::milliseconds limit) override;

private:
  struct WaitingIn {
    uint64_t id;
    uint32_t length;
  };

  void disconnect();
  void announce();
  void answerControl(uint64_t id, const usb_redir_control_packet_header &header, uint8_t *data,
                     int dataLength);
  int standardRequest(const usb_redir_control_packet_header &header, uint8_t *buffer);
  int vendorRequest(const usb_redir_control_packet_header &header, uint8_t *buffer);
  void answerBulk(uint64_t id, const usb_redir_bulk_packet_header &header, uint8_t *data,
                  int dataLength);
  void cancel(uint64_t id);
  void configure(uint8_t configuration);

  friend struct ParserCallbacks;

  const std::string serialText_;
  const Presentation presentation_;
  const std::string socketPath_;
  const AdapterBus &bus_;
  sim::AdapterModel model_;
  usbredirparser *parser_ = nullptr;
  int fd_ = -1;
  bool ended_ = false; // the peer closed the connection
  uint8_t configuration_ = 0;
  std::deque<WaitingIn> waitingIn_;
  uint32_t classRequests_ = 0;
};

} // namespace canalusb::qemu::redir
