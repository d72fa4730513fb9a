// The server loop of serve: one thread polls the listening socket, every client and the
// channels' wake-up pair; it hands each received frame to every client of its channel, runs
// the clients' timers and the beacon, and ends on SIGINT or SIGTERM.
//
// Every client's earliest timer is kept in one heap, so that a round costs what is due and
// what is ready, not the number of timers. Clients past the limits of ServeLimits (in all,
// or from one address) are told so and disconnected; when the process runs out of
// descriptors or memory, new connections wait in the listen queue for a while and the
// clients there are served on.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "server/serve_limits.h"
#include "server/served_channel.h"
#include "server/socket_layer.h"
#include "server/socketcand_beacon.h"
#include "server/socketcand_session.h"
#include "server/timer_heap.h"

namespace canaltool {

class SocketcandServer : public SessionHost {
public:
  // How long new connections wait after accepting one failed for want of resources.
  static constexpr auto ACCEPT_BACKOFF = std::chrono::milliseconds(100);
  // Timers run in one round at the most, so that the clients' sockets are served between
  // them however many jobs fall due at once (a job that is late fires once, not a burst).
  static constexpr size_t TIMERS_PER_ROUND = 256;

  // listener is a listening socket and wakeUp the read end of the wake-up pair the channels
  // write to; the server closes neither.
  SocketcandServer(std::vector<ServedChannel *> channels, SocketHandle listener,
                   SocketHandle wakeUp, DiscoveryBeacon &beacon, const ServeLimits &limits)
      : channels_(std::move(channels)), listener_(listener), wakeUp_(wakeUp), beacon_(beacon),
        quota_(limits) {}

  // Serves until interrupted; the clients are disconnected on return.
  void run();

  ServedChannel *findChannel(std::string_view busName) override;
  bool transmit(ServedChannel &channel, const canalMsg &message, const ClientSession &origin,
                std::string &error) override;
  ServeQuota &quota() override { return quota_; }
  TimerHeap &timerHeap() override { return timers_; }

private:
  using Clock = ClientSession::Clock;

  void acceptClients(Clock::time_point now);
  // Why a new client from host is turned away; empty when it is taken.
  std::string refusal(const std::string &host) const;
  void distributeReceived(Clock::time_point now);
  void runTimers(Clock::time_point now);
  void removeFinished();
  int pollTimeoutMs(Clock::time_point now) const;

  std::vector<ServedChannel *> channels_;
  SocketHandle listener_;
  SocketHandle wakeUp_;
  DiscoveryBeacon &beacon_;
  ServeQuota quota_;
  TimerHeap timers_;
  std::vector<std::unique_ptr<ClientSession>> clients_;
  std::vector<ClientSession *> byTimerId_; // null for a free id
  std::vector<uint32_t> freeTimerIds_;
  Clock::time_point acceptResumes_{};
  std::vector<ReceivedFrame> frames_; // reused between rounds
  std::vector<SocketPoll> polls_;     // reused between rounds
};

} // namespace canaltool
