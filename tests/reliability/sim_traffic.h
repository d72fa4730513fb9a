// Traffic between simulated adapters through the driver's exports: frames that carry their
// sender and a sequence number, and channels with two sending and two receiving threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "canal_library.h"

namespace canalusb::reliability {

using Clock = std::chrono::steady_clock;

double millisSince(Clock::time_point start);

// Polls the condition every millisecond; false when it did not hold within the limit.
template <typename Condition> bool waitFor(Condition condition, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The simulated driver, loaded once per process.
testing::CanalLibrary &simDriver();

// Serial text of adapter `index` of a set: the prefix, then the index, 8 characters in all.
std::string adapterSerial(const char *prefix, int index);
// The adapter list of `count` such adapters, adapter i reporting device id i.
std::string adapterList(const char *prefix, int count);
// The open string of adapter `index` of that set at this bit rate.
std::string openString(const char *prefix, int index, int kbps);

// Which stream a frame belongs to and where in it.
struct FrameTag {
  uint8_t source; // the sending channel
  uint8_t sender; // the sending thread of that channel
  uint32_t seq;
};

// A frame that carries its tag twice over (identifier and data) with a check byte.
canalMsg taggedFrame(FrameTag tag);
// The tag of a received frame; false when the frame is not a tagged one or arrived damaged.
bool readTag(const canalMsg &frame, FrameTag *tag);

struct TrafficOptions {
  // At most this many frames from a channel may be on their way to its peer; a limit well
  // below every queue and FIFO size, so a frame is never dropped for want of room. 0: none,
  // so that a sender never stops calling the driver while its peer has stopped receiving.
  uint32_t window = 2048;
  // Each sender keeps below this rate (0: no limit but the window). The default is about
  // what a CAN bus at 1 Mbit/s carries per channel, and keeps the record of frames small.
  uint32_t framesPerSecondPerSender = 4000;
  // Time-out of the receivers' blocking calls (0xFFFFFFFF: wait without limit).
  uint32_t receiveTimeoutMs = 50;
};

// One open channel with two sending threads (CanalSend and CanalBlockingSend in turn, the
// blocking call also when the queue is full) and two receiving threads (CanalReceive, then
// CanalBlockingReceive when nothing is waiting). A thread ends when told to or at the first
// answer that is not part of normal traffic (a lost adapter, a closed channel).
class TrafficChannel {
public:
  static constexpr int SENDERS = 2;
  static constexpr int RECEIVERS = 2;
  static constexpr int32_t STILL_RUNNING = -1;

  TrafficChannel(canalHandle handle, uint8_t source, TrafficOptions options = {});
  ~TrafficChannel();
  TrafficChannel(const TrafficChannel &) = delete;
  TrafficChannel &operator=(const TrafficChannel &) = delete;

  canalHandle handle() const { return handle_; }
  uint8_t source() const { return source_; }

  void startSending(const TrafficChannel &peer);
  void startReceiving();
  void stopSending();
  void stopReceiving();

  uint64_t sent(int sender) const { return sent_[sender].load(); }
  uint64_t sentTotal() const;
  uint64_t receivedTotal() const { return receivedTotal_.load(); }
  // Tagged frames received from this source.
  uint64_t receivedFrom(uint8_t source) const { return receivedBySource_[source].load(); }
  uint64_t damaged() const { return damaged_.load(); }
  uint64_t queueFullAnswers() const { return queueFull_.load(); }
  // The answer that ended each thread (STILL_RUNNING while it runs or when it was told to
  // stop), and when it ended.
  int32_t senderEnd(int sender) const { return senderEnd_[sender].load(); }
  int32_t receiverEnd(int receiver) const { return receiverEnd_[receiver].load(); }
  Clock::time_point lastThreadEnd() const;
  bool allThreadsEnded() const;
  // The tags each receiver took, in the order it took them; complete after stopReceiving.
  const std::vector<FrameTag> &received(int receiver) const { return received_[receiver]; }

private:
  void sendLoop(int sender, const TrafficChannel &peer);
  void receiveLoop(int receiver);
  void noteEnd(std::atomic<int32_t> &end, int32_t code);

  const canalHandle handle_;
  const uint8_t source_;
  const TrafficOptions options_;
  std::atomic<bool> sending_{false};
  std::atomic<bool> receiving_{false};
  std::atomic<uint64_t> sent_[SENDERS] = {};
  std::atomic<uint64_t> receivedTotal_{0};
  std::atomic<uint64_t> receivedBySource_[256] = {};
  std::atomic<uint64_t> damaged_{0};
  std::atomic<uint64_t> queueFull_{0};
  std::atomic<int32_t> senderEnd_[SENDERS] = {STILL_RUNNING, STILL_RUNNING};
  std::atomic<int32_t> receiverEnd_[RECEIVERS] = {STILL_RUNNING, STILL_RUNNING};
  std::atomic<int> threadsRunning_{0};
  std::atomic<int64_t> lastEndNs_{0};
  std::vector<FrameTag> received_[RECEIVERS];
  std::vector<std::thread> senders_;
  std::vector<std::thread> receivers_;
};

// How the frames of one source reached a channel.
struct Delivery {
  uint64_t delivered = 0;  // distinct frames received
  uint64_t lost = 0;       // sent, never received
  uint64_t gaps = 0;       // lost, yet a later frame of the same sender arrived
  uint64_t duplicates = 0; // received more than once
  uint64_t outOfOrder = 0; // a receiver took a sender's frame after a later one
  uint64_t unknown = 0;    // tagged with the source but never sent
  uint64_t foreign = 0;    // from another source
};
// sentPerSender[s]: how many frames sender s of the source sent (sequence numbers 0 to n-1).
Delivery checkDelivery(uint8_t source, const std::vector<uint64_t> &sentPerSender,
                       const TrafficChannel &to);
Delivery checkDelivery(const TrafficChannel &from, const TrafficChannel &to);

// The bulk IN packet that carries these frames, in the adapter's 18-byte frame format.
std::vector<uint8_t> bulkPacket(const std::vector<canalMsg> &frames);
// Injects a packet into the adapter, waiting while its IN FIFO is full; the final answer.
int injectPacket(const std::string &serial, const std::vector<uint8_t> &packet);
// Returns once the channel's receive worker has taken every packet injected before: more
// empty packets than the adapter's IN FIFO can hold go in after them. 0, or the failed answer.
int drainInFifo(const std::string &serial);

} // namespace canalusb::reliability
