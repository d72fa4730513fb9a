// Offers channels to network CAN clients over TCP with the socketcand protocol.
#include "server/serve.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "server/serve_address.h"
#include "server/socketcand_server.h"

namespace canaltool {
namespace {

// A non-blocking listening socket; -1 with the reason printed.
int openListener(sockaddr_in &address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    printError(std::string("socket: ") + std::strerror(errno));
    return -1;
  }
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
      ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
    printError("cannot listen on " + formatHostPort(address) + ": " + std::strerror(errno));
    ::close(fd);
    return -1;
  }
  return fd;
}

// Closes file descriptors when serve ends, however it ends.
struct Descriptors {
  std::vector<int> fds;
  ~Descriptors() {
    for (const int fd : fds) {
      ::close(fd);
    }
  }
};

std::string hostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
    return "localhost";
  }
  return name;
}

} // namespace

int serve(ToolContext &context, ServeOptions options) {
  CanalDriver *driver = context.driver();
  if (driver == nullptr) {
    return EXIT_RUNTIME_FAILURE;
  }
  Descriptors descriptors;
  int wake[2] = {-1, -1};
  if (::pipe2(wake, O_NONBLOCK | O_CLOEXEC) != 0) {
    printError(std::string("pipe: ") + std::strerror(errno));
    return EXIT_RUNTIME_FAILURE;
  }
  descriptors.fds = {wake[0], wake[1]};
  // Declared after the pipe, so the receive threads have ended before it is closed.
  std::vector<std::unique_ptr<ServedChannel>> channels;
  std::vector<ServedChannel *> served;
  std::vector<std::string> names;
  for (const BusOption &bus : options.buses) {
    channels.push_back(std::make_unique<ServedChannel>(bus.name, bus.params, *driver));
    if (!channels.back()->start(context.options().flags, wake[1])) {
      return EXIT_RUNTIME_FAILURE;
    }
    served.push_back(channels.back().get());
    names.push_back(bus.name);
  }
  const int listener = openListener(options.listen);
  if (listener < 0) {
    return EXIT_RUNTIME_FAILURE;
  }
  descriptors.fds.push_back(listener);
  DiscoveryBeacon beacon;
  std::string error;
  if (options.beacon &&
      !beacon.open(options.beaconTo, beaconText(hostName(), options.listen, names), error)) {
    printError(error);
    return EXIT_RUNTIME_FAILURE;
  }
  std::string busList;
  for (const std::string &name : names) {
    busList += (busList.empty() ? "" : ", ") + name;
  }
  std::printf("serving %s on %s\n", busList.c_str(), formatHostPort(options.listen).c_str());
  std::fflush(stdout);
  SocketcandServer server(served, listener, wake[0], beacon);
  server.run();
  for (const auto &channel : channels) {
    const ServedChannel::Counters counts = channel->counters();
    if (counts.dropped != 0) {
      printError("bus " + channel->busName() + ": " + std::to_string(counts.dropped) +
                 " received frames dropped: the server fell behind");
    }
  }
  return EXIT_OK;
}

} // namespace canaltool
