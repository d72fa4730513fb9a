/*
 * Runs a receiving thread on a bus endpoint while other threads send through it under sendMutex_.
 * A joinable receiver_ is what marks the session as joined.
 */
#include "backends/sim/bus_session.h"

namespace canalusb::sim {
namespace {

// The receiving thread looks at its stop flag at least this often.
constexpr uint32_t RECEIVE_WAIT_MS = 200;

} // namespace

BusSession::BusSession(std::string name, Handler handler)
    : name_(std::move(name)), handler_(std::move(handler)) {}

BusSession::~BusSession() {
  leave();
}

void BusSession::join() {
  if (receiver_.joinable()) {
    return;
  }
  try {
    std::unique_ptr<BusEndpoint> endpoint = joinProcessBus(name_);
    if (!endpoint) {
      return;
    }
    stopping_.store(false);
    BusEndpoint *listening = endpoint.get();
    receiver_ = std::thread([this, listening] { receiveLoop(listening); });
    platform::MutexLock lock(sendMutex_);
    endpoint_ = std::move(endpoint);
  } catch (...) {
    // No memory or no thread: the session stays out of the shared bus.
  }
}

void BusSession::leave() {
  if (!receiver_.joinable()) {
    return;
  }
  // Set before the wake, so the loop test that follows the interrupted receive sees it.
  stopping_.store(true);
  {
    platform::MutexLock lock(sendMutex_);
    endpoint_->wake();
  }
  // Waits without sendMutex_, which a handler that broadcasts would need, and before the reset,
  // because the thread uses the endpoint through a raw pointer.
  receiver_.join();
  platform::MutexLock lock(sendMutex_);
  endpoint_.reset();
}

void BusSession::broadcast(const uint8_t *bytes, uint32_t length) {
  platform::MutexLock lock(sendMutex_);
  if (endpoint_) {
    endpoint_->broadcast(bytes, length);
  }
}

void BusSession::receiveLoop(BusEndpoint *endpoint) {
  // The spare byte exposes oversized datagrams: a read of 97 bytes is dropped, not passed on cut
  // to 96.
  uint8_t datagram[MAX_SESSION_DATAGRAM_BYTES + 1];
  while (!stopping_.load()) {
    const uint32_t length = endpoint->receive(datagram, sizeof datagram, RECEIVE_WAIT_MS);
    if (length != 0 && length <= MAX_SESSION_DATAGRAM_BYTES) {
      handler_(datagram, length);
    }
  }
}

} // namespace canalusb::sim
