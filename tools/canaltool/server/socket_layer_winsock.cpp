// The socket layer on Windows: Winsock 2 and WSAPoll.
#include "server/socket_layer.h"

#include <climits>

#include <mstcpip.h>
#include <windows.h>

namespace canaltool {
namespace {

// The system's text for a Winsock error, or its number.
std::string errorText(int code) {
  char text[256] = {};
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' ||
                        text[length - 1] == ' ' || text[length - 1] == '.')) {
    --length;
  }
  return length > 0 ? std::string(text, length) : "error " + std::to_string(code);
}

std::string lastError() {
  return errorText(WSAGetLastError());
}

// Non-blocking, and not inherited by processes the tool might start (as O_CLOEXEC).
bool makeNonBlocking(SocketHandle socket) {
  u_long on = 1;
  SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
  return ioctlsocket(socket, FIONBIO, &on) == 0;
}

int clampedSize(size_t size) {
  return size > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
}

IoResult ioResult(int done) {
  if (done > 0) {
    return {IoStatus::Done, static_cast<size_t>(done)};
  }
  if (done == 0) {
    return {IoStatus::Closed, 0};
  }
  const int code = WSAGetLastError();
  if (code == WSAEWOULDBLOCK || code == WSAEINTR) {
    return {IoStatus::WouldBlock, 0};
  }
  return {IoStatus::Failed, 0};
}

bool setFlag(SocketHandle socket, int level, int option, BOOL value) {
  return setsockopt(socket, level, option, reinterpret_cast<const char *>(&value), sizeof value) ==
         0;
}

bool sameAddress(const SocketAddress &a, const SocketAddress &b) {
  return a.hostBytes() == b.hostBytes() && a.port() == b.port();
}

} // namespace

bool startSockets(std::string &error) {
  // Once for the process and never undone: sockets may be in use until the very end.
  static const int started = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (started != 0) {
    error = "Winsock 2.2 is not available: " + errorText(started);
    return false;
  }
  return true;
}

IoResult receiveSome(SocketHandle socket, char *buffer, size_t size) {
  return ioResult(::recv(socket, buffer, clampedSize(size), 0));
}

IoResult sendSome(SocketHandle socket, const char *data, size_t size) {
  if (size == 0) {
    return {IoStatus::Done, 0};
  }
  const int put = ::send(socket, data, clampedSize(size), 0);
  return put == 0 ? IoResult{IoStatus::WouldBlock, 0} : ioResult(put);
}

void closeSocket(SocketHandle socket) {
  ::closesocket(socket);
}

Accepted acceptConnection(SocketHandle listener) {
  Accepted accepted{AcceptStatus::None, NO_SOCKET, {}};
  accepted.peer.length = sizeof accepted.peer.storage;
  const SocketHandle socket = ::accept(
      listener, reinterpret_cast<sockaddr *>(&accepted.peer.storage), &accepted.peer.length);
  if (socket != INVALID_SOCKET) {
    if (!makeNonBlocking(socket)) {
      ::closesocket(socket);
      return accepted;
    }
    accepted.status = AcceptStatus::Accepted;
    accepted.socket = socket;
    return accepted;
  }
  switch (WSAGetLastError()) {
  case WSAEMFILE:
  case WSAENOBUFS:
    accepted.status = AcceptStatus::OutOfMemory;
    break;
  case WSAEWOULDBLOCK:
  case WSAEINTR:
  case WSAECONNRESET: // the peer left before it was taken
  case WSAECONNREFUSED:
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
  setFlag(socket, SOL_SOCKET, SO_KEEPALIVE, TRUE);
  // The idle time and the interval; the number of probes is the system's (10).
  tcp_keepalive values{};
  values.onoff = 1;
  values.keepalivetime = idleSeconds * 1000;
  values.keepaliveinterval = 10 * 1000;
  DWORD returned = 0;
  WSAIoctl(socket, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr,
           nullptr);
}

SocketHandle openListener(SocketAddress &address, std::string &error) {
  const SocketHandle socket = ::socket(address.family(), SOCK_STREAM, IPPROTO_TCP);
  if (socket == INVALID_SOCKET) {
    error = "socket: " + lastError();
    return NO_SOCKET;
  }
  // No other socket may bind the port while serve has it (SO_REUSEADDR on Windows would let
  // one take it over).
  setFlag(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, TRUE);
  if (address.family() == AF_INET6) {
    // [::] is every address of both families; [::1] and the like stay IPv6 alone anyway.
    setFlag(socket, IPPROTO_IPV6, IPV6_V6ONLY, FALSE);
  }
  int length = sizeof address.storage;
  if (::bind(socket, reinterpret_cast<const sockaddr *>(&address.storage), address.length) != 0 ||
      ::listen(socket, 64) != 0 ||
      ::getsockname(socket, reinterpret_cast<sockaddr *>(&address.storage), &length) != 0 ||
      !makeNonBlocking(socket)) {
    error = lastError();
    ::closesocket(socket);
    return NO_SOCKET;
  }
  address.length = length;
  return socket;
}

SocketHandle openDatagramSocket(int family, std::string &error) {
  const SocketHandle socket = ::socket(family, SOCK_DGRAM, IPPROTO_UDP);
  if (socket == INVALID_SOCKET) {
    error = "socket: " + lastError();
    return NO_SOCKET;
  }
  if (!makeNonBlocking(socket)) {
    error = "socket: " + lastError();
    ::closesocket(socket);
    return NO_SOCKET;
  }
  if (family == AF_INET && !setFlag(socket, SOL_SOCKET, SO_BROADCAST, TRUE)) {
    error = "SO_BROADCAST: " + lastError();
    ::closesocket(socket);
    return NO_SOCKET;
  }
  return socket;
}

void sendDatagram(SocketHandle socket, const std::string &data, const SocketAddress &to) {
  ::sendto(socket, data.data(), clampedSize(data.size()), 0,
           reinterpret_cast<const sockaddr *>(&to.storage), to.length);
}

bool pollSockets(std::vector<SocketPoll> &sockets, int timeoutMs) {
  if (sockets.empty()) {
    Sleep(static_cast<DWORD>(timeoutMs < 0 ? 0 : timeoutMs));
    return true;
  }
  thread_local std::vector<WSAPOLLFD> fds;
  fds.clear();
  for (const SocketPoll &socket : sockets) {
    const short events = static_cast<short>((socket.wantRead ? POLLRDNORM : 0) |
                                            (socket.wantWrite ? POLLWRNORM : 0));
    fds.push_back({socket.socket, events, 0});
  }
  const int ready = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeoutMs);
  if (ready == SOCKET_ERROR) {
    for (SocketPoll &socket : sockets) {
      socket.readable = socket.writable = false;
    }
    return false;
  }
  for (size_t i = 0; i < sockets.size(); ++i) {
    sockets[i].readable = (fds[i].revents & (POLLRDNORM | POLLHUP | POLLERR | POLLNVAL)) != 0;
    sockets[i].writable = (fds[i].revents & POLLWRNORM) != 0;
  }
  return true;
}

// A loopback TCP connection, made through a listener on a port of the system's choice that
// is closed at once. Another local program could connect to that port in the meantime: the
// accepted end is kept only when its peer is this pair's own connecting end.
bool openWakeUpPair(WakeUpPair &pair, std::string &error) {
  SocketAddress loopback;
  auto &v4 = reinterpret_cast<sockaddr_in &>(loopback.storage);
  v4.sin_family = AF_INET;
  v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  loopback.length = sizeof v4;
  const SocketHandle listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  SocketHandle writer = INVALID_SOCKET;
  SocketHandle reader = INVALID_SOCKET;
  SocketAddress writerAddress;
  writerAddress.length = sizeof writerAddress.storage;
  int length = loopback.length;
  bool made =
      listener != INVALID_SOCKET &&
      ::bind(listener, reinterpret_cast<const sockaddr *>(&loopback.storage), loopback.length) ==
          0 &&
      ::listen(listener, 4) == 0 &&
      ::getsockname(listener, reinterpret_cast<sockaddr *>(&loopback.storage), &length) == 0 &&
      (writer = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)) != INVALID_SOCKET &&
      ::connect(writer, reinterpret_cast<const sockaddr *>(&loopback.storage), length) == 0 &&
      ::getsockname(writer, reinterpret_cast<sockaddr *>(&writerAddress.storage),
                    &writerAddress.length) == 0;
  // The connection is already in the listener's queue; a stranger's, at most a few, before it.
  for (int tries = 0; made && reader == INVALID_SOCKET && tries < 4; ++tries) {
    SocketAddress peer;
    peer.length = sizeof peer.storage;
    const SocketHandle taken =
        ::accept(listener, reinterpret_cast<sockaddr *>(&peer.storage), &peer.length);
    if (taken == INVALID_SOCKET) {
      made = false;
    } else if (sameAddress(peer, writerAddress)) {
      reader = taken;
    } else {
      ::closesocket(taken);
    }
  }
  made = made && reader != INVALID_SOCKET && makeNonBlocking(reader) && makeNonBlocking(writer) &&
         // Each wake-up goes at once, not held back for the acknowledgement of the one before.
         setFlag(writer, IPPROTO_TCP, TCP_NODELAY, TRUE);
  if (!made) {
    error = "wake-up connection: " + lastError();
  }
  if (listener != INVALID_SOCKET) {
    ::closesocket(listener);
  }
  if (!made) {
    for (const SocketHandle end : {reader, writer}) {
      if (end != INVALID_SOCKET) {
        ::closesocket(end);
      }
    }
    return false;
  }
  pair.readEnd = reader;
  pair.writeEnd = writer;
  return true;
}

void sendWakeUp(SocketHandle writeEnd) {
  const char byte = 1;
  ::send(writeEnd, &byte, 1, 0);
}

void drainWakeUps(SocketHandle readEnd) {
  char drain[256];
  while (::recv(readEnd, drain, sizeof drain, 0) > 0) {
  }
}

void closeWakeUpPair(WakeUpPair &pair) {
  for (SocketHandle *end : {&pair.readEnd, &pair.writeEnd}) {
    if (*end != NO_SOCKET) {
      ::closesocket(*end);
      *end = NO_SOCKET;
    }
  }
}

} // namespace canaltool
