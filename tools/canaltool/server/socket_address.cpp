// What the server reads of a peer's or its own address; the same on every platform.
#include "server/socket_layer.h"

#if !defined(_WIN32)
#include <arpa/inet.h>
#endif

namespace canaltool {

std::string SocketAddress::hostBytes() const {
  if (family() == AF_INET6) {
    const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(storage);
    return std::string(reinterpret_cast<const char *>(&v6.sin6_addr), sizeof v6.sin6_addr);
  }
  const auto &v4 = reinterpret_cast<const sockaddr_in &>(storage);
  // As an IPv4-mapped IPv6 address, so that a dual-stack listener counts one host once.
  std::string bytes(10, '\0');
  bytes.append(2, '\xff');
  bytes.append(reinterpret_cast<const char *>(&v4.sin_addr), sizeof v4.sin_addr);
  return bytes;
}

bool SocketAddress::isLoopback() const {
  if (family() == AF_INET6) {
    const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(storage);
    if (IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr)) {
      return true;
    }
    if (!IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
      return false;
    }
    return v6.sin6_addr.s6_addr[12] == 127;
  }
  const auto &v4 = reinterpret_cast<const sockaddr_in &>(storage);
  return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
}

bool SocketAddress::isAnyAddress() const {
  if (family() == AF_INET6) {
    const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(storage);
    return IN6_IS_ADDR_UNSPECIFIED(&v6.sin6_addr);
  }
  const auto &v4 = reinterpret_cast<const sockaddr_in &>(storage);
  return v4.sin_addr.s_addr == htonl(INADDR_ANY);
}

uint16_t SocketAddress::port() const {
  if (family() == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6 &>(storage).sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in &>(storage).sin_port);
}

} // namespace canaltool
