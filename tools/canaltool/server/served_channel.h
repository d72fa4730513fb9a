// One CANAL channel that serve offers under a bus name: its own receive thread takes every
// frame from the driver, stamps it with host time and queues it for the server loop, which
// hands it to the clients.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/bus_load.h"
#include "driver/channel_session.h"
#include "formats/timestamp_mapper.h"
#include "server/socket_layer.h"
#include "server/socketcand_format.h"

namespace canaltool {

struct ReceivedFrame {
  canalMsg message;
  int64_t epochMicros;
};

class ServedChannel {
public:
  // Frames the server loop has not taken yet; beyond this they are dropped and counted.
  static constexpr size_t MAX_WAITING = 100000;

  ServedChannel(std::string busName, std::string params, CanalDriver &driver)
      : busName_(std::move(busName)), params_(std::move(params)), session_(driver) {}
  ServedChannel(const ServedChannel &) = delete;
  ServedChannel &operator=(const ServedChannel &) = delete;
  ~ServedChannel() { stop(); }

  // Opens the channel (printing why not) and starts its receive thread, which sends a
  // wake-up on wakeUp (a WakeUpPair's write end) whenever frames start waiting.
  bool start(uint32_t flags, SocketHandle wakeUp);
  // Ends the receive thread and closes the channel.
  void stop();

  const std::string &busName() const { return busName_; }
  // Moves the frames waiting into out (server loop).
  void takeReceived(std::vector<ReceivedFrame> &out);
  // Queues a frame for transmission; false with the driver's reason when it is refused.
  bool send(const canalMsg &message, std::string &error);

  struct Counters {
    uint64_t receivedBytes, receivedFrames, sentBytes, sentFrames, dropped;
  };
  Counters counters() const;
  // The adapter's overrun counter (frames it had to drop), 0 when unreadable.
  uint32_t adapterOverruns();
  // The bus load from the adapter's counters since the previous call (of any client) at
  // least a second before, and its error counters now (server loop).
  BusFigures busFigures();

private:
  void receiveLoop();
  void queue(const canalMsg &message, int64_t epochMicros);

  std::string busName_;
  std::string params_;
  ChannelSession session_;
  SocketHandle wakeUp_ = NO_SOCKET;
  std::thread receiver_;
  std::atomic<bool> stopping_{false};
  TimestampMapper stamps_; // receive thread only

  std::mutex mutex_;
  std::vector<ReceivedFrame> waiting_; // guarded by mutex_

  std::atomic<uint64_t> receivedBytes_{0}, receivedFrames_{0}, dropped_{0};
  uint64_t sentBytes_ = 0, sentFrames_ = 0;               // server loop only
  CounterLoadMeter busMeter_{openStringBitRate(params_)}; // server loop only
  double busSampledAt_ = 0;
  double busLoad_ = 0;
};

} // namespace canaltool
