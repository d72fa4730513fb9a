// One process's membership of a bus shared by processes, while it is in use: the endpoint
// (bus_endpoint.h) and the thread that hands every datagram it receives to a handler.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "backends/sim/bus_endpoint.h"
#include "platform/mutex.h"

namespace canalusb::sim {

// The longest datagram any bus of this process reads.
inline constexpr uint32_t MAX_SESSION_DATAGRAM_BYTES = 96;

class BusSession {
public:
  // handler runs on the receiving thread, for each datagram of another member.
  using Handler = std::function<void(const uint8_t *bytes, uint32_t length)>;

  BusSession(std::string name, Handler handler);
  BusSession(const BusSession &) = delete;
  BusSession &operator=(const BusSession &) = delete;
  ~BusSession();

  // Registers and starts the receiving thread, unless joined already; a bus that cannot be
  // joined leaves the session out of it (broadcasts then go nowhere).
  void join();
  // Stops the receiving thread and unregisters; nothing when not joined.
  void leave();
  // Sends to every other member while joined.
  void broadcast(const uint8_t *bytes, uint32_t length);

private:
  void receiveLoop(BusEndpoint *endpoint);

  const std::string name_;
  const Handler handler_;
  // endpoint_ and its peer list, shared by every sender. No other lock is taken inside.
  platform::Mutex sendMutex_;
  std::unique_ptr<BusEndpoint> endpoint_ GUARDED_BY(sendMutex_);
  std::atomic<bool> stopping_{false};
  std::thread receiver_;
};

} // namespace canalusb::sim
