#include "server/socketcand_server.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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
  const auto now = ClientSession::Clock::now();
  for (const auto &client : clients_) {
    if (client.get() != &origin && client->channel() == &channel) {
      client->onFrame(echoed, now);
    }
  }
  return true;
}

void SocketcandServer::acceptClients() {
  for (;;) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      return; // EAGAIN, or a connection that went away before it was taken
    }
    if (clients_.size() >= MAX_CLIENTS) {
      std::string refusal;
      appendErrorElement(refusal, "too many clients");
      [[maybe_unused]] const ssize_t sent =
          ::send(fd, refusal.data(), refusal.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      ::close(fd);
      continue;
    }
    clients_.push_back(std::make_unique<ClientSession>(fd, *this));
  }
}

void SocketcandServer::distributeReceived(ClientSession::Clock::time_point now) {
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

int SocketcandServer::pollTimeoutMs(ClientSession::Clock::time_point now) const {
  auto next = now + std::chrono::milliseconds(MAX_POLL_MS);
  if (beacon_.active()) {
    next = std::min(next, beacon_.nextDue());
  }
  for (const auto &client : clients_) {
    if (const auto due = client->nextTimer()) {
      next = std::min(next, *due);
    }
  }
  if (next <= now) {
    return 0;
  }
  // Rounded up, so that a timer is never polled for too early and spun on.
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now);
  return static_cast<int>(wait.count());
}

void SocketcandServer::run() {
  std::vector<pollfd> fds;
  while (!interrupted()) {
    fds.clear();
    fds.push_back({listenFd_, POLLIN, 0});
    fds.push_back({wakeFd_, POLLIN, 0});
    for (const auto &client : clients_) {
      const short events = static_cast<short>((client->wantsInput() ? POLLIN : 0) |
                                              (client->wantsOutput() ? POLLOUT : 0));
      fds.push_back({client->fd(), events, 0});
    }
    const int ready = ::poll(fds.data(), fds.size(), pollTimeoutMs(ClientSession::Clock::now()));
    if (ready < 0 && errno != EINTR) {
      break;
    }
    const auto now = ClientSession::Clock::now();
    if ((fds[1].revents & POLLIN) != 0) {
      char drain[256];
      while (::read(wakeFd_, drain, sizeof drain) > 0) {
      }
    }
    distributeReceived(now);
    // Clients accepted below are not in fds: they are polled from the next round on.
    const size_t polled = fds.size() - 2;
    for (size_t i = 0; i < polled; ++i) {
      const short revents = fds[i + 2].revents;
      if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        clients_[i]->readInput(now);
      }
    }
    for (const auto &client : clients_) {
      client->runTimers(now);
      if (client->wantsOutput()) {
        client->writeOutput();
      }
    }
    std::erase_if(clients_, [](const auto &client) { return client->finished(); });
    if ((fds[0].revents & POLLIN) != 0) {
      acceptClients();
    }
    beacon_.sendIfDue(now);
  }
  clients_.clear();
}

} // namespace canaltool
