// HOST:PORT of the options of serve, as IPv4 socket addresses.
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <string>

namespace canaltool {

// Reads "HOST:PORT" (HOST a dotted address or a name, PORT 0 to 65535); throws UsageError.
sockaddr_in parseHostPort(const std::string &text, const char *what);
// "127.0.0.1:29536"
std::string formatHostPort(const sockaddr_in &address);

} // namespace canaltool
