// Traffic on open channels that runs until it is stopped or the process ends: for programs
// that end with their channels still open, as an application that never closes them does.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "canal_library.h"

namespace canalusb::reliability {

class EndlessTraffic {
public:
  explicit EndlessTraffic(testing::CanalLibrary &library) : library_(library) {}
  // Joins the threads: a program that ends with the traffic flowing never destroys it.
  ~EndlessTraffic() { stop(); }
  EndlessTraffic(const EndlessTraffic &) = delete;
  EndlessTraffic &operator=(const EndlessTraffic &) = delete;

  // A thread that sends on the channel, CanalSend and CanalBlockingSend in turn.
  void send(canalHandle handle);
  // A thread that takes every frame the channel receives.
  void receive(canalHandle handle);
  // True once the receivers have taken this many frames, false when the limit passed first.
  bool waitForFrames(uint64_t count, std::chrono::milliseconds limit) const;
  void stop();

private:
  void sendLoop(canalHandle handle);
  void receiveLoop(canalHandle handle);

  testing::CanalLibrary &library_;
  std::atomic<bool> running_{true};
  std::atomic<uint64_t> received_{0};
  std::vector<std::thread> threads_;
};

} // namespace canalusb::reliability
