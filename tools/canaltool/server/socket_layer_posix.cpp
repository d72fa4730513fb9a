// The socket layer on POSIX systems: BSD sockets and poll.
#include "server/socket_layer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

namespace canaltool {

bool startSockets(std::string &) {
  return true;
}

namespace {

// Must directly follow the socket call, as it reads errno. An interrupted call counts as
// WouldBlock, so the caller simply tries again after its next poll.
IoResult ioResult(ssize_t done) {
  if (done >= 0) {
    return {done == 0 ? IoStatus::Closed : IoStatus::Done, static_cast<size_t>(done)};
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    return {IoStatus::WouldBlock, 0};
  }
  return {IoStatus::Failed, 0};
}

} // namespace

// A size of 0 would make recv return 0, which reads as Closed, so the buffer must have room.
IoResult receiveSome(SocketHandle socket, char *buffer, size_t size) {
  return ioResult(::recv(socket, buffer, size, MSG_DONTWAIT));
}

IoResult sendSome(SocketHandle socket, const char *data, size_t size) {
  // MSG_NOSIGNAL turns a write to a closed connection into an error, hence Failed, where SIGPIPE
  // would by default end the process. Done may cover fewer bytes than size; the caller keeps the
  // rest.
  const ssize_t put = ::send(socket, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (put == 0 && size != 0) {
    return {IoStatus::WouldBlock, 0};
  }
  return ioResult(put);
}

void closeSocket(SocketHandle socket) {
  ::close(socket);
}

Accepted acceptConnection(SocketHandle listener) {
  Accepted accepted{AcceptStatus::None, NO_SOCKET, {}};
  // Holds the room available on entry and the peer address's real size on return.
  accepted.peer.length = sizeof accepted.peer.storage;
  const int fd = ::accept4(listener, reinterpret_cast<sockaddr *>(&accepted.peer.storage),
                           &accepted.peer.length, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd >= 0) {
    accepted.status = AcceptStatus::Accepted;
    accepted.socket = fd;
    return accepted;
  }
  // Sorts errors by what the listener can still do: None means carry on, while after OutOfMemory
  // the connection may still be queued, so the next poll can return at once.
  switch (errno) {
  case EMFILE:
  case ENFILE:
  case ENOMEM:
  case ENOBUFS:
    accepted.status = AcceptStatus::OutOfMemory;
    break;
  // Where both names have one value, a second case label for it would not compile, hence the
  // condition.
  case EAGAIN:
#if EWOULDBLOCK != EAGAIN
  case EWOULDBLOCK:
#endif
  case EINTR:
  case ECONNABORTED:
  case EPROTO:
  case EPERM: // refused by a firewall rule
    accepted.status = AcceptStatus::None;
    break;
  default:
    accepted.status = AcceptStatus::Failed;
    break;
  }
  return accepted;
}

void enableKeepalive(SocketHandle socket, unsigned idleSeconds) {
  if (idleSeconds == 0) {
    return;
  }
  const int on = 1;
  const int idle = static_cast<int>(idleSeconds);
  // With idleSeconds at 60, probes start after 60 s and three unanswered ones 10 s apart end the
  // connection at about 90 s.
  const int interval = 10;
  const int probes = 3;
  setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
#ifdef TCP_KEEPIDLE
  setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
#endif
}

SocketHandle openListener(SocketAddress &address, std::string &error) {
  const int fd = ::socket(address.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return NO_SOCKET;
  }
  const int on = 1;
  // Lets a restarted server bind its port while connections of the previous run are still in
  // TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (address.family() == AF_INET6) {
    // [::] is every address of both families; [::1] and the like stay IPv6 alone anyway.
    const int off = 0;
    // Has to be set before bind, which fixes the families the socket serves.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  socklen_t length = sizeof address.storage;
  // The chain stops at the first failure, so errno belongs to that call. getsockname comes last to
  // fetch the port the system chose when 0 was asked for.
  if (::bind(fd, reinterpret_cast<const sockaddr *>(&address.storage), address.length) != 0 ||
      ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr *>(&address.storage), &length) != 0) {
    // Read before close, which may change errno.
    error = std::strerror(errno);
    ::close(fd);
    return NO_SOCKET;
  }
  address.length = length;
  return fd;
}

SocketHandle openDatagramSocket(int family, std::string &error) {
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return NO_SOCKET;
  }
  const int on = 1;
  // IPv6 has no broadcast, so the option is set for IPv4 alone; without it, sending to a broadcast
  // address is refused.
  if (family == AF_INET && setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    error = std::string("SO_BROADCAST: ") + std::strerror(errno);
    ::close(fd);
    return NO_SOCKET;
  }
  return fd;
}

void sendDatagram(SocketHandle socket, const std::string &data, const SocketAddress &to) {
  [[maybe_unused]] const ssize_t sent =
      ::sendto(socket, data.data(), data.size(), 0, reinterpret_cast<const sockaddr *>(&to.storage),
               to.length);
}

// fds[i] stands for sockets[i] throughout; the vector is kept per thread to reuse its memory
// between calls.
bool pollSockets(std::vector<SocketPoll> &sockets, int timeoutMs) {
  thread_local std::vector<pollfd> fds;
  fds.clear();
  for (const SocketPoll &socket : sockets) {
    const short events =
        static_cast<short>((socket.wantRead ? POLLIN : 0) | (socket.wantWrite ? POLLOUT : 0));
    fds.push_back({socket.socket, events, 0});
  }
  const int ready = ::poll(fds.data(), fds.size(), timeoutMs);
  // After a signal the flags are cleared and the result is true, so the caller sees an ordinary
  // round with nothing ready.
  if (ready < 0) {
    for (SocketPoll &socket : sockets) {
      socket.readable = socket.writable = false;
    }
    return errno == EINTR;
  }
  for (size_t i = 0; i < sockets.size(); ++i) {
    // poll reports hang-ups and errors even with no events asked for, so readable can be set
    // without wantRead; the next read then shows what happened.
    sockets[i].readable = (fds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
    sockets[i].writable = (fds[i].revents & POLLOUT) != 0;
  }
  return true;
}

bool openWakeUpPair(WakeUpPair &pair, std::string &error) {
  int ends[2] = {-1, -1};
  // A full pipe must not hold up the thread sending a wake-up, and draining relies on read failing
  // once the pipe is empty.
  if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  pair.readEnd = ends[0];
  pair.writeEnd = ends[1];
  return true;
}

void sendWakeUp(SocketHandle writeEnd) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = ::write(writeEnd, &byte, 1);
}

// Drain before taking the waiting frames. The other way round, a wake-up for a frame queued in
// between would be swallowed, and ServedChannel::queue sends no other while frames wait.
void drainWakeUps(SocketHandle readEnd) {
  char drain[256];
  while (::read(readEnd, drain, sizeof drain) > 0) {
  }
}

// Threads that send on writeEnd must have ended first, as the system may reuse the descriptor
// number. Ends are reset to NO_SOCKET, so a second call closes nothing.
void closeWakeUpPair(WakeUpPair &pair) {
  for (SocketHandle *end : {&pair.readEnd, &pair.writeEnd}) {
    if (*end != NO_SOCKET) {
      ::close(*end);
      *end = NO_SOCKET;
    }
  }
}

} // namespace canaltool
