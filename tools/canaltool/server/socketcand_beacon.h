// The socketcand discovery beacon: every two seconds a CANBeacon XML datagram that names
// the server's URL and its buses, sent over UDP (by default broadcast to port 42000).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "server/socket_layer.h"

namespace canaltool {

// The datagram's text.
std::string beaconText(const std::string &hostName, const SocketAddress &listening,
                       const std::vector<std::string> &busNames);

class DiscoveryBeacon {
public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto PERIOD = std::chrono::seconds(2);

  DiscoveryBeacon() = default;
  DiscoveryBeacon(const DiscoveryBeacon &) = delete;
  DiscoveryBeacon &operator=(const DiscoveryBeacon &) = delete;
  ~DiscoveryBeacon();

  // Opens the UDP socket; false with the reason in error.
  bool open(const SocketAddress &destination, std::string text, std::string &error);
  bool active() const { return socket_ != NO_SOCKET; }
  Clock::time_point nextDue() const { return next_; }
  // Sends the datagram when it is due; a failed send is tried again next period.
  void sendIfDue(Clock::time_point now);

private:
  SocketHandle socket_ = NO_SOCKET;
  SocketAddress destination_{};
  std::string text_;
  Clock::time_point next_{};
};

} // namespace canaltool
