/*
 * Turns HOST:PORT text into a socket address and back. parseHostPort splits the text, has resolve
 * look up the host without a port, and then stores the port itself; formatHostPort writes the
 * numeric form, with brackets around IPv6. Bad text and unknown hosts end in a UsageError that
 * names the option.
 */
#include "server/serve_address.h"

#include <cstring>
#if !defined(_WIN32)
#include <arpa/inet.h>
#include <netdb.h>
#endif

#include "common/option_parser.h"

namespace canaltool {
namespace {

bool resolve(const std::string &host, int family, SocketAddress &address) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
    return false;
  }
  // Takes the first result and copies it, because freeaddrinfo releases the list it lies in.
  std::memcpy(&address.storage, found->ai_addr, found->ai_addrlen);
  address.length = static_cast<socklen_t>(found->ai_addrlen);
  freeaddrinfo(found);
  return true;
}

} // namespace

SocketAddress parseHostPort(const std::string &text, const char *what) {
  // The last colon separates the port, since an IPv6 host has colons of its own: '[::1]:29536'
  // gives '[::1]' and 29536.
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    throw UsageError(std::string(what) + " takes HOST:PORT, not '" + text + "'");
  }
  std::string host = text.substr(0, colon);
  const uint32_t port = parseUnsigned(text.substr(colon + 1), 65535, what);
  SocketAddress address;
  if (host.front() == '[') {
    // Fewer than 3 characters means nothing stands between the brackets, as in '[]:80'.
    if (host.size() < 3 || host.back() != ']') {
      throw UsageError(std::string(what) + " takes [IPV6]:PORT, not '" + text + "'");
    }
    host = host.substr(1, host.size() - 2);
    if (!resolve(host, AF_INET6, address)) {
      throw UsageError(std::string(what) + ": no IPv6 address '" + host + "'");
    }
  } else if (host.find(':') != std::string::npos) {
    // Catches '::1:80', where the last colon could belong to the address or to the port.
    throw UsageError(std::string(what) + ": an IPv6 address goes in brackets: '[" + host +
                     "]:PORT'");
  } else if (!resolve(host, AF_INET, address) && !resolve(host, AF_INET6, address)) {
    throw UsageError(std::string(what) + ": no address for '" + host + "'");
  }
  // The port field differs by family and is kept in network byte order, hence htons.
  if (address.family() == AF_INET6) {
    reinterpret_cast<sockaddr_in6 &>(address.storage).sin6_port =
        htons(static_cast<uint16_t>(port));
  } else {
    reinterpret_cast<sockaddr_in &>(address.storage).sin_port = htons(static_cast<uint16_t>(port));
  }
  return address;
}

std::string formatHostPort(const SocketAddress &address) {
  // Large enough for both families, as the longest IPv6 text is longer than any IPv4 one.
  char host[INET6_ADDRSTRLEN] = {};
  if (address.family() == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 &>(address.storage).sin6_addr, host,
              sizeof host);
    std::string text = "[";
    text += host;
    text += "]:";
    text += std::to_string(address.port());
    return text;
  }
  inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in &>(address.storage).sin_addr, host,
            sizeof host);
  return std::string(host) + ":" + std::to_string(address.port());
}

} // namespace canaltool
