// The few socket operations the server uses, behind one small interface, so that the server
// itself carries no platform's socket calls: stream sockets that never block, a listener,
// keepalive, a poll over many sockets and a wake-up pair other threads rouse that poll with.
// One file per platform implements it (socket_layer_posix.cpp, socket_layer_winsock.cpp);
// socket_address.cpp is common to both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace canaltool {

// Readies the sockets of the process (Winsock's start-up; nothing elsewhere): once, before
// any other call here or any address is resolved. False with the reason in error.
bool startSockets(std::string &error);

#if defined(_WIN32)
using SocketHandle = SOCKET;
inline constexpr SocketHandle NO_SOCKET = INVALID_SOCKET;
#else
using SocketHandle = int;
inline constexpr SocketHandle NO_SOCKET = -1;
#endif

// An IPv4 or IPv6 address with its port.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  int family() const { return storage.ss_family; }
  // The host part alone, as bytes: what tells two peers' hosts apart.
  std::string hostBytes() const;
  bool isLoopback() const;
  bool isAnyAddress() const;
  uint16_t port() const;
};

// What a read or a write did.
enum class IoStatus { Done, WouldBlock, Closed, Failed };

struct IoResult {
  IoStatus status;
  size_t bytes; // when Done
};

IoResult receiveSome(SocketHandle socket, char *buffer, size_t size);
IoResult sendSome(SocketHandle socket, const char *data, size_t size);
void closeSocket(SocketHandle socket);

enum class AcceptStatus {
  Accepted,
  None,        // nothing waiting, or a connection that went away before it was taken
  OutOfMemory, // the process or the system ran out of descriptors or memory
  Failed,
};

struct Accepted {
  AcceptStatus status;
  SocketHandle socket; // non-blocking, when Accepted
  SocketAddress peer;
};

Accepted acceptConnection(SocketHandle listener);

// Probes an idle connection after idleSeconds, so that a peer that vanished without a word
// is noticed within about a minute more; 0 leaves the system's default (none).
void enableKeepalive(SocketHandle socket, unsigned idleSeconds);

// A non-blocking listening socket on address (an IPv6 any-address takes IPv4 too); the port
// actually bound is written back. NO_SOCKET with the reason in error.
SocketHandle openListener(SocketAddress &address, std::string &error);

// A UDP socket that may send broadcasts; NO_SOCKET with the reason in error.
SocketHandle openDatagramSocket(int family, std::string &error);
// Sends one datagram, without waiting; a failure is left for the next one.
void sendDatagram(SocketHandle socket, const std::string &data, const SocketAddress &to);

// Waits for the sockets' events, as poll does; false on a failure other than a signal.
struct SocketPoll {
  SocketHandle socket;
  bool wantRead;
  bool wantWrite;
  bool readable = false; // set on return: readable, closed or failed
  bool writable = false;
};
bool pollSockets(std::vector<SocketPoll> &sockets, int timeoutMs);

// Two connected ends, neither blocking: a wake-up sent on writeEnd, from any thread, makes
// readEnd readable in pollSockets until drained. A pipe on POSIX; on Windows, where only
// sockets can be polled, a loopback TCP connection.
struct WakeUpPair {
  SocketHandle readEnd = NO_SOCKET;
  SocketHandle writeEnd = NO_SOCKET;
};
bool openWakeUpPair(WakeUpPair &pair, std::string &error);
// A pair already full holds a wake-up, so a wake-up that cannot be written is not lost.
void sendWakeUp(SocketHandle writeEnd);
void drainWakeUps(SocketHandle readEnd);
void closeWakeUpPair(WakeUpPair &pair);

} // namespace canaltool
