/*
 * Runs send and receive loops on threads of their own, which share one stop flag and one count of
 * received frames. Receivers raise the count and waitForFrames polls it. Calling stop ends the
 * loops and joins their threads.
 */
#include "endless_traffic.h"

#include <cstring>

namespace canalusb::reliability {
namespace {

constexpr uint32_t CALL_TIMEOUT_MS = 10;

canalMsg frameNumbered(uint32_t n) {
  canalMsg m;
  std::memset(&m, 0, sizeof m);
  // The id keeps the low 11 bits and so wraps: frame 2049 gets id 1, while the data holds the full
  // number.
  m.id = n & 0x7FF;
  m.sizeData = 4;
  std::memcpy(m.data, &n, sizeof n);
  return m;
}

} // namespace

void EndlessTraffic::send(canalHandle handle) {
  threads_.emplace_back([this, handle] { sendLoop(handle); });
}

void EndlessTraffic::receive(canalHandle handle) {
  threads_.emplace_back([this, handle] { receiveLoop(handle); });
}

bool EndlessTraffic::waitForFrames(uint64_t count, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (received_.load() < count) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void EndlessTraffic::stop() {
  // Must come before the joins, which would otherwise never return. It stays false, so a loop
  // started later ends at once.
  running_.store(false);
  for (std::thread &t : threads_) {
    t.join();
  }
  threads_.clear();
}

void EndlessTraffic::sendLoop(canalHandle handle) {
  for (uint32_t n = 0; running_.load(); ++n) {
    const canalMsg m = frameNumbered(n);
    const int32_t result =
        n % 2 == 0 ? library_.send(handle, &m) : library_.blockingSend(handle, &m, CALL_TIMEOUT_MS);
    if (result != CANAL_ERROR_SUCCESS) {
      // A full queue: give the transmit worker time to catch up.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

void EndlessTraffic::receiveLoop(canalHandle handle) {
  while (running_.load()) {
    canalMsg m;
    // The timeout lets an idle receiver check the stop flag again.
    if (library_.blockingReceive(handle, &m, CALL_TIMEOUT_MS) == CANAL_ERROR_SUCCESS) {
      ++received_;
    }
  }
}

} // namespace canalusb::reliability
