// The socket layer on Windows: Winsock 2 and select.
#include "server/socket_layer.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>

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

namespace {

// A socket set for select of any size: Winsock's fd_set is a count and an array that select
// reads as far as the count goes, so it may be longer than FD_SETSIZE. Slot 0 holds the count.
class SocketSet {
public:
  static_assert(offsetof(fd_set, fd_array) == sizeof(SOCKET));

  void clear() { slots_.assign(1, 0); }
  void add(SocketHandle socket) { slots_.push_back(socket); }
  bool empty() const { return slots_.size() == 1; }
  fd_set *forSelect() {
    if (empty()) {
      return nullptr;
    }
    const u_int count = static_cast<u_int>(slots_.size() - 1);
    std::memcpy(slots_.data(), &count, sizeof count);
    return reinterpret_cast<fd_set *>(slots_.data());
  }
  // After select: the sockets it left in the set, the ready ones, sorted.
  void takeReady(std::vector<SocketHandle> &ready) const {
    ready.clear();
    if (empty()) {
      return;
    }
    u_int count = 0;
    std::memcpy(&count, slots_.data(), sizeof count);
    ready.assign(slots_.begin() + 1, slots_.begin() + 1 + count);
    std::sort(ready.begin(), ready.end());
  }

private:
  std::vector<SocketHandle> slots_{0};
};

} // namespace

// select, not WSAPoll: WSAPoll reports a peer's half-close (its FIN) as POLLHUP whatever was
// asked for, so a socket polled for output alone after a half-close would be taken for
// closed, or, were that ignored, make every poll return at once until it is drained. select
// reports a socket only in the sets it was put in. A reset peer of such a socket shows when
// the next send fails.
bool pollSockets(std::vector<SocketPoll> &sockets, int timeoutMs) {
  thread_local SocketSet reading, writing;
  thread_local std::vector<SocketHandle> readable, writable;
  reading.clear();
  writing.clear();
  for (SocketPoll &socket : sockets) {
    socket.readable = socket.writable = false;
    if (socket.wantRead) {
      reading.add(socket.socket);
    }
    if (socket.wantWrite) {
      writing.add(socket.socket);
    }
  }
  // A negative timeout waits for ever, as poll's does.
  if (reading.empty() && writing.empty()) {
    Sleep(timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs)); // select refuses nothing
    return true;
  }
  timeval wait{timeoutMs / 1000, timeoutMs % 1000 * 1000};
  if (::select(0, reading.forSelect(), writing.forSelect(), nullptr,
               timeoutMs < 0 ? nullptr : &wait) == SOCKET_ERROR) {
    return false;
  }
  reading.takeReady(readable);
  writing.takeReady(writable);
  for (SocketPoll &socket : sockets) {
    socket.readable =
        socket.wantRead && std::binary_search(readable.begin(), readable.end(), socket.socket);
    socket.writable =
        socket.wantWrite && std::binary_search(writable.begin(), writable.end(), socket.socket);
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
