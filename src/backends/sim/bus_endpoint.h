// One process's end of a simulated bus shared by processes: local IPC only (Unix datagram
// sockets on POSIX systems, UDP on the loopback address on Windows), with a per-user
// rendezvous directory in which every member registers itself.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace canalusb::sim {

class BusEndpoint {
public:
  virtual ~BusEndpoint() = default;
  // Sends one datagram to every other member. A member that has gone away is forgotten; one
  // that stops reading is waited on briefly and then skipped until it reads again.
  virtual void broadcast(const uint8_t *bytes, uint32_t length) = 0;
  // Waits up to timeoutMs for a datagram from another member; its length, or 0 after a
  // time-out or wake.
  virtual uint32_t receive(uint8_t *buffer, uint32_t capacity, uint32_t timeoutMs) = 0;
  // Makes a waiting receive return soon.
  virtual void wake() = 0;
};

// Joins the bus of this name for the current user; null when it cannot be joined (the
// rendezvous directory is unusable or no socket could be made).
std::unique_ptr<BusEndpoint> joinProcessBus(const std::string &name);

// The name as a single safe directory name: letters, digits, '-' and '_' are kept, every
// other byte becomes %XX.
std::string busDirectoryName(const std::string &name);

} // namespace canalusb::sim
