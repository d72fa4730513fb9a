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

ProcessBus::ProcessBus(std::vector<SimAdapter *> members, std::unique_ptr<BusEndpoint> endpoint)
    : members_(members), local_(std::move(members)), endpoint_(std::move(endpoint)),
      receiver_([this] { receiveLoop(); }) {}

ProcessBus::~ProcessBus() {
  stopping_.store(true);
  endpoint_->wake();
  receiver_.join();
}

void ProcessBus::carry(const SimAdapter &sender, uint32_t bitKey, const BusFrame *frames,
                       uint32_t count) {
  local_.carry(sender, bitKey, frames, count);
  uint8_t datagram[MAX_BUS_DATAGRAM_BYTES];
  const uint32_t length = encodeBusDatagram(bitKey, frames, count, datagram);
  std::lock_guard<std::mutex> lock(sendMutex_);
  endpoint_->broadcast(datagram, length);
}

void ProcessBus::receiveLoop() {
  uint8_t datagram[MAX_BUS_DATAGRAM_BYTES + 1];
  while (!stopping_.load()) {
    const uint32_t length = endpoint_->receive(datagram, sizeof datagram, RECEIVE_WAIT_MS);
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
    std::unique_ptr<BusEndpoint> endpoint = joinProcessBus(name);
    if (endpoint) {
      return std::make_unique<ProcessBus>(std::move(members), std::move(endpoint));
    }
  }
  return std::make_unique<LocalBus>(std::move(members));
}

} // namespace canalusb::sim
