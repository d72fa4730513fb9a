#include "server/socketcand_server.h"

#include <algorithm>

#include "common/interrupt_flag.h"
#include "formats/frame_printer.h"
#include "server/socketcand_format.h"

namespace canaltool {
namespace {

// The longest poll: a signal that reached another thread is still seen this soon.
constexpr int MAX_POLL_MS = 250;

} // namespace

ServedChannel *SocketcandServer::findChannel(std::string_view busName) {
  for (ServedChannel *channel : channels_) {
    if (channel->busName() == busName) {
      return channel;
    }
  }
  return nullptr;
}

bool SocketcandServer::transmit(ServedChannel &channel, const canalMsg &message,
                                const ClientSession &origin, std::string &error) {
  if (!channel.send(message, error)) {
    return false;
  }
  const ReceivedFrame echoed{message, static_cast<int64_t>(wallClockMicros())};
  const auto now = Clock::now();
  for (const auto &client : clients_) {
    if (client.get() != &origin && client->channel() == &channel) {
      client->onFrame(echoed, now);
    }
  }
  return true;
}

std::string SocketcandServer::refusal(const std::string &host) const {
  const ServeLimits &limits = quota_.limits();
  if (clients_.size() >= limits.clients) {
    return "too many clients";
  }
  const auto fromHost = std::count_if(clients_.begin(), clients_.end(), [&](const auto &client) {
    return client->peerHost() == host;
  });
  if (static_cast<size_t>(fromHost) >= limits.clientsPerAddress) {
    return "too many clients from this address";
  }
  return {};
}

void SocketcandServer::acceptClients(Clock::time_point now) {
  for (;;) {
    Accepted accepted = acceptConnection(listener_);
    if (accepted.status == AcceptStatus::None) {
      return;
    }
    if (accepted.status != AcceptStatus::Accepted) {
      // Out of descriptors or memory: retrying at once would only spin. The clients there
      // are served meanwhile, and one that leaves frees a descriptor.
      acceptResumes_ = now + ACCEPT_BACKOFF;
      return;
    }
    std::string host = accepted.peer.hostBytes();
    const std::string why = refusal(host);
    if (!why.empty()) {
      std::string text;
      appendErrorElement(text, why);
      [[maybe_unused]] const IoResult sent = sendSome(accepted.socket, text.data(), text.size());
      closeSocket(accepted.socket);
      continue;
    }
    enableKeepalive(accepted.socket, static_cast<unsigned>(quota_.limits().keepaliveIdle.count()));
    uint32_t id = static_cast<uint32_t>(byTimerId_.size());
    if (!freeTimerIds_.empty()) {
      id = freeTimerIds_.back();
      freeTimerIds_.pop_back();
    } else {
      byTimerId_.push_back(nullptr);
    }
    clients_.push_back(
        std::make_unique<ClientSession>(accepted.socket, std::move(host), id, *this, now));
    byTimerId_[id] = clients_.back().get();
  }
}

void SocketcandServer::distributeReceived(Clock::time_point now) {
  for (ServedChannel *channel : channels_) {
    frames_.clear();
    channel->takeReceived(frames_);
    if (frames_.empty()) {
      continue;
    }
    for (const auto &client : clients_) {
      if (client->channel() != channel) {
        continue;
      }
      for (const ReceivedFrame &frame : frames_) {
        client->onFrame(frame, now);
      }
    }
  }
}

void SocketcandServer::runTimers(Clock::time_point now) {
  // The clients due run their timers, the earliest first, up to the round's budget; what is
  // left stays due, and the next round comes at once, after every socket has been served.
  size_t budget = TIMERS_PER_ROUND;
  while (budget > 0) {
    const auto id = timers_.due(now);
    if (!id) {
      return;
    }
    const size_t ran = byTimerId_[*id]->runTimers(now, budget);
    if (ran == 0) {
      return; // set due again while it ran: the next round takes it
    }
    budget -= ran;
  }
}

void SocketcandServer::removeFinished() {
  std::erase_if(clients_, [&](const auto &client) {
    if (!client->finished()) {
      return false;
    }
    byTimerId_[client->timerId()] = nullptr;
    freeTimerIds_.push_back(client->timerId());
    return true;
  });
}

int SocketcandServer::pollTimeoutMs(Clock::time_point now) const {
  auto next = now + std::chrono::milliseconds(MAX_POLL_MS);
  if (beacon_.active()) {
    next = std::min(next, beacon_.nextDue());
  }
  if (const auto due = timers_.nextDue()) {
    next = std::min(next, *due);
  }
  if (now < acceptResumes_) {
    next = std::min(next, acceptResumes_);
  }
  if (next <= now) {
    return 0;
  }
  // Rounded up, so that a timer is never polled for too early and spun on.
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now);
  return static_cast<int>(wait.count());
}

void SocketcandServer::run() {
  while (!interrupted()) {
    const bool accepting = Clock::now() >= acceptResumes_;
    polls_.clear();
    polls_.push_back({listener_, accepting, false});
    polls_.push_back({wakeUp_, true, false});
    for (const auto &client : clients_) {
      polls_.push_back({client->socket(), client->wantsInput(), client->wantsOutput()});
    }
    if (!pollSockets(polls_, pollTimeoutMs(Clock::now()))) {
      break;
    }
    const auto now = Clock::now();
    if (polls_[1].readable) {
      drainWakeUps(wakeUp_);
    }
    distributeReceived(now);
    // Clients accepted below are not in polls_: they are polled from the next round on.
    const size_t polled = polls_.size() - 2;
    for (size_t i = 0; i < polled; ++i) {
      if (polls_[i + 2].readable) {
        clients_[i]->readInput(now);
      }
    }
    runTimers(now);
    for (const auto &client : clients_) {
      if (client->wantsOutput()) {
        client->writeOutput();
      }
    }
    removeFinished();
    if (accepting && polls_[0].readable) {
      acceptClients(now);
    }
    beacon_.sendIfDue(now);
  }
  clients_.clear();
}

} // namespace canaltool
