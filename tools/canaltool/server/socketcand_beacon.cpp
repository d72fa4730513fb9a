#include "server/socketcand_beacon.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "server/serve_address.h"

namespace canaltool {

std::string beaconText(const std::string &hostName, const sockaddr_in &listening,
                       const std::vector<std::string> &busNames) {
  // A server on every address is reached by the name of its host.
  const std::string url = listening.sin_addr.s_addr == htonl(INADDR_ANY)
                              ? hostName + ":" + std::to_string(ntohs(listening.sin_port))
                              : formatHostPort(listening);
  std::string text = "<CANBeacon name=\"" + hostName +
                     "\" type=\"SocketCAN\" description=\"canaltool serve\">\n<URL>can://" + url +
                     "</URL>\n";
  for (const std::string &bus : busNames) {
    text += "<Bus name=\"" + bus + "\"/>\n";
  }
  return text + "</CANBeacon>\n";
}

DiscoveryBeacon::~DiscoveryBeacon() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

bool DiscoveryBeacon::open(const sockaddr_in &destination, std::string text, std::string &error) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) {
    error = std::string("beacon socket: ") + std::strerror(errno);
    return false;
  }
  const int on = 1;
  if (setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    error = std::string("beacon socket: SO_BROADCAST: ") + std::strerror(errno);
    return false;
  }
  destination_ = destination;
  text_ = std::move(text);
  next_ = Clock::now();
  return true;
}

void DiscoveryBeacon::sendIfDue(Clock::time_point now) {
  if (fd_ < 0 || now < next_) {
    return;
  }
  [[maybe_unused]] const ssize_t sent =
      ::sendto(fd_, text_.data(), text_.size(), 0,
               reinterpret_cast<const sockaddr *>(&destination_), sizeof destination_);
  next_ = now + PERIOD;
}

} // namespace canaltool
