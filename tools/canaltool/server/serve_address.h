// HOST:PORT of the options of serve, as IPv4 or IPv6 socket addresses.
#pragma once

#include <string>

#include "server/socket_layer.h"

namespace canaltool {

// Reads "HOST:PORT" or "[IPV6]:PORT" (HOST a dotted address or a name, which is taken as
// IPv4 when it has such an address; PORT 0 to 65535); throws UsageError.
SocketAddress parseHostPort(const std::string &text, const char *what);
// "127.0.0.1:29536", "[::1]:29536"
std::string formatHostPort(const SocketAddress &address);

} // namespace canaltool
