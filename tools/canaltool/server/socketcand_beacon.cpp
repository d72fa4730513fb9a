/*
 * Builds the text of the discovery datagram and sends it at a steady period, driven by sendIfDue
 * calls from the server loop, which polls until nextDue; the text is fixed when open stores it.
 */
#include "server/socketcand_beacon.h"

#include "server/serve_address.h"

namespace canaltool {

std::string beaconText(const std::string &hostName, const SocketAddress &listening,
                       const std::vector<std::string> &busNames) {
  // A server on every address is reached by the name of its host.
  const std::string url = listening.isAnyAddress()
                              ? hostName + ":" + std::to_string(listening.port())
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
  if (socket_ != NO_SOCKET) {
    closeSocket(socket_);
  }
}

bool DiscoveryBeacon::open(const SocketAddress &destination, std::string text, std::string &error) {
  socket_ = openDatagramSocket(destination.family(), error);
  if (socket_ == NO_SOCKET) {
    error = "beacon socket: " + error;
    return false;
  }
  destination_ = destination;
  text_ = std::move(text);
  // Due at once, so the first sendIfDue after opening sends without waiting a period.
  next_ = Clock::now();
  return true;
}

void DiscoveryBeacon::sendIfDue(Clock::time_point now) {
  if (socket_ == NO_SOCKET || now < next_) {
    return;
  }
  sendDatagram(socket_, text_, destination_);
  // Counted from now and not from the old due time, so a late round is not followed by a burst to
  // catch up.
  next_ = now + PERIOD;
}

} // namespace canaltool
