// The server loop of serve: one thread polls the listening socket, every client and the
// channels' wake-up pipe; it hands each received frame to every client of its channel, runs
// the clients' timers and the beacon, and ends on SIGINT or SIGTERM.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "server/served_channel.h"
#include "server/socketcand_beacon.h"
#include "server/socketcand_session.h"

namespace canaltool {

class SocketcandServer : public SessionHost {
public:
  // Clients beyond this are told so and disconnected.
  static constexpr size_t MAX_CLIENTS = 64;

  // listenFd is a listening socket and wakeFd the read end of the pipe the channels write
  // to; the server closes neither.
  SocketcandServer(std::vector<ServedChannel *> channels, int listenFd, int wakeFd,
                   DiscoveryBeacon &beacon)
      : channels_(std::move(channels)), listenFd_(listenFd), wakeFd_(wakeFd), beacon_(beacon) {}

  // Serves until interrupted; the clients are disconnected on return.
  void run();

  ServedChannel *findChannel(std::string_view busName) override;
  bool transmit(ServedChannel &channel, const canalMsg &message, const ClientSession &origin,
                std::string &error) override;

private:
  void acceptClients();
  void distributeReceived(ClientSession::Clock::time_point now);
  int pollTimeoutMs(ClientSession::Clock::time_point now) const;

  std::vector<ServedChannel *> channels_;
  int listenFd_;
  int wakeFd_;
  DiscoveryBeacon &beacon_;
  std::vector<std::unique_ptr<ClientSession>> clients_;
  std::vector<ReceivedFrame> frames_; // reused between rounds
};

} // namespace canaltool
