#include "server/serve_address.h"

#include <arpa/inet.h>
#include <cstring>
#include <netdb.h>

#include "common/option_parser.h"

namespace canaltool {

sockaddr_in parseHostPort(const std::string &text, const char *what) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    throw UsageError(std::string(what) + " takes HOST:PORT, not '" + text + "'");
  }
  const std::string host = text.substr(0, colon);
  const uint32_t port = parseUnsigned(text.substr(colon + 1), 65535, what);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
    throw UsageError(std::string(what) + ": no IPv4 address for '" + host + "'");
  }
  sockaddr_in address{};
  std::memcpy(&address, found->ai_addr, sizeof address);
  freeaddrinfo(found);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return address;
}

std::string formatHostPort(const sockaddr_in &address) {
  char host[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address.sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(address.sin_port));
}

} // namespace canaltool
