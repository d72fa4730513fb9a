#include "backends/sim/process_bus.h"

#include <cstdio>
#include <cstdlib>

#include "backends/sim/bus_datagram.h"
#include "backends/sim/sim_adapter.h"

namespace canalusb::sim {
namespace {

// The receiving thread looks at its stop flag at least this often.
constexpr uint32_t RECEIVE_WAIT_MS = 200;

bool keptInName(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

} // namespace

std::string busDirectoryName(const std::string &name) {
  std::string out;
  for (const unsigned char c : name) {
    if (keptInName(c)) {
      out += static_cast<char>(c);
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      out += escaped;
    }
  }
  return out;
}

ProcessBus::ProcessBus(std::string name, std::vector<SimAdapter *> members)
    : name_(std::move(name)), members_(members), local_(std::move(members)) {}

ProcessBus::~ProcessBus() {
  leave();
}

void ProcessBus::setInUse(bool inUse) {
  if (!inUse) {
    leave();
    return;
  }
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
    // No memory or no thread: the adapters stay on the in-process bus.
  }
}

void ProcessBus::leave() {
  if (!receiver_.joinable()) {
    return;
  }
  stopping_.store(true);
  {
    platform::MutexLock lock(sendMutex_);
    endpoint_->wake();
  }
  receiver_.join();
  platform::MutexLock lock(sendMutex_);
  endpoint_.reset();
}

void ProcessBus::carry(const SimAdapter &sender, uint32_t bitKey, const BusFrame *frames,
                       uint32_t count) {
  local_.carry(sender, bitKey, frames, count);
  uint8_t datagram[MAX_BUS_DATAGRAM_BYTES];
  const uint32_t length = encodeBusDatagram(bitKey, frames, count, datagram);
  platform::MutexLock lock(sendMutex_);
  if (endpoint_) {
    endpoint_->broadcast(datagram, length);
  }
}

void ProcessBus::receiveLoop(BusEndpoint *endpoint) {
  uint8_t datagram[MAX_BUS_DATAGRAM_BYTES + 1];
  while (!stopping_.load()) {
    const uint32_t length = endpoint->receive(datagram, sizeof datagram, RECEIVE_WAIT_MS);
    uint32_t bitKey = 0;
    uint32_t count = 0;
    BusFrame frames[MAX_FRAMES_PER_PACKET];
    if (length == 0 || !decodeBusDatagram(datagram, length, &bitKey, frames, &count)) {
      continue;
    }
    // Every local adapter is a receiver here: the sender lives in another process.
    for (SimAdapter *member : members_) {
      member->deliverFromBus(bitKey, frames, count);
    }
  }
}

std::unique_ptr<Bus> makeSimBus(std::vector<SimAdapter *> members) {
  const char *name = std::getenv(SHARED_BUS_VARIABLE);
  if (name != nullptr && name[0] != '\0') {
    return std::make_unique<ProcessBus>(name, std::move(members));
  }
  return std::make_unique<LocalBus>(std::move(members));
}

} // namespace canalusb::sim
