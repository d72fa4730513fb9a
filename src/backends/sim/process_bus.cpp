/*
 * Chooses the bus for a set of adapters and carries unpaced frames between processes. A ProcessBus
 * serves the adapters of its own process through a LocalBus, then broadcasts the same frames as
 * one datagram. Frames that arrive through the session go straight to the local members and are
 * not broadcast again, so they cannot circle between processes.
 */
#include "backends/sim/process_bus.h"

#include <cstdio>
#include <cstdlib>

#include "backends/sim/bus_datagram.h"
#include "backends/sim/paced_link.h"
#include "backends/sim/sim_adapter.h"
#include "backends/sim/timed_bus.h"

namespace canalusb::sim {
namespace {

bool keptInName(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

} // namespace

// Bytes outside letters, digits, '-' and '_' become a percent sign and two hex digits: "a/b" gives
// "a%2Fb". The percent sign is escaped too, so different names cannot give the same result.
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

// members is copied before it is moved from, because members_ is declared ahead of local_ and so
// is initialized first.
ProcessBus::ProcessBus(std::string name, std::vector<SimAdapter *> members)
    : members_(members), local_(std::move(members)),
      session_(std::move(name),
               [this](const uint8_t *datagram, uint32_t length) { received(datagram, length); }) {}

void ProcessBus::setInUse(bool inUse) {
  if (inUse) {
    session_.join();
  } else {
    session_.leave();
  }
}

void ProcessBus::carry(const SimAdapter &sender, uint32_t bitKey, const BusFrame *frames,
                       uint32_t count) {
  local_.carry(sender, bitKey, frames, count);
  uint8_t datagram[MAX_BUS_DATAGRAM_BYTES];
  const uint32_t length = encodeBusDatagram(bitKey, frames, count, datagram);
  session_.broadcast(datagram, length);
}

void ProcessBus::received(const uint8_t *datagram, uint32_t length) {
  uint32_t bitKey = 0;
  uint32_t count = 0;
  BusFrame frames[MAX_FRAMES_PER_PACKET];
  if (!decodeBusDatagram(datagram, length, &bitKey, frames, &count)) {
    return;
  }
  // Every local adapter is a receiver here: the sender lives in another process.
  for (SimAdapter *member : members_) {
    member->deliverFromBus(bitKey, frames, count);
  }
}

std::unique_ptr<Bus> makeSimBus(std::vector<SimAdapter *> members) {
  const char *name = std::getenv(SHARED_BUS_VARIABLE);
  // A variable set to nothing counts as unset.
  const bool shared = name != nullptr && name[0] != '\0';
  // Pacing is tested first, since a paced bus handles sharing itself, through its link.
  if (pacedBusRequested()) {
    return std::make_unique<TimedBus>(std::move(members),
                                      shared ? makeProcessPacedLink(name) : nullptr);
  }
  if (shared) {
    return std::make_unique<ProcessBus>(name, std::move(members));
  }
  return std::make_unique<LocalBus>(std::move(members));
}

} // namespace canalusb::sim
