// The IN side of the adapter's bulk pipe: several transfers kept submitted so that the
// adapter's FIFO is drained without gaps, and a queue of the packets they brought in.
//
// The transfers are submitted on the first read, so nothing is taken from the adapter before
// someone reads. Packets are handed out in arrival order; a reader that asks for fewer bytes
// than a packet holds gets the rest on its next read. When the queue is full the transfers
// wait, and the adapter keeps the data.
#pragma once

#include <libusb.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "usb/usb_platform.h"

namespace canalusb::libusb_backend {

class BulkInStream {
public:
  static constexpr int TRANSFER_COUNT = 6;
  static constexpr uint32_t PACKET_CAPACITY = 64;
  static constexpr size_t QUEUE_CAPACITY = 256;

  BulkInStream(libusb_context *context, libusb_device_handle *handle, uint8_t endpoint);
  BulkInStream(const BulkInStream &) = delete;
  BulkInStream &operator=(const BulkInStream &) = delete;
  ~BulkInStream() { stop(); }

  // Up to length bytes of the next packet, waiting at most timeoutMs (0: without limit).
  // Fails with ERROR_BAD_COMMAND once the device is gone and the queue is empty, with
  // ERROR_SEM_TIMEOUT when nothing arrived in time, and with ERROR_GEN_FAILURE (worth a retry)
  // after a stall, which it clears, or a transfer error.
  UsbResult read(uint8_t *buffer, uint32_t length, uint32_t timeoutMs, uint32_t *transferred);

  // Cancels the submitted transfers and waits until libusb has handed all of them back.
  void stop();

private:
  struct Packet {
    uint32_t length = 0;
    uint32_t offset = 0; // bytes already handed out
    uint8_t bytes[PACKET_CAPACITY] = {};
  };

  static void LIBUSB_CALL completed(libusb_transfer *transfer);
  void onCompleted(libusb_transfer *transfer);
  UsbResult startLocked();
  void submitLocked(libusb_transfer *transfer);
  void resubmitParkedLocked();
  bool queueFullLocked() const { return queued_ == QUEUE_CAPACITY; }

  libusb_context *context_;
  libusb_device_handle *handle_;
  uint8_t endpoint_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Packet> ring_; // QUEUE_CAPACITY packets once started
  size_t head_ = 0;
  size_t queued_ = 0;
  std::vector<libusb_transfer *> transfers_; // every transfer allocated
  std::vector<libusb_transfer *> parked_;    // completed, not submitted again yet
  std::atomic<int> inFlight_{0};
  bool started_ = false;
  bool stopping_ = false;
  bool gone_ = false;
  bool stalled_ = false;
  bool failed_ = false;
};

} // namespace canalusb::libusb_backend
