// Offers channels to network CAN clients over TCP with the socketcand protocol.
#include "server/serve.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "server/serve_address.h"
#include "server/socket_layer.h"
#include "server/socketcand_server.h"

namespace canaltool {
namespace {

// Closes file descriptors when serve ends, however it ends.
struct Descriptors {
  std::vector<int> fds;
  SocketHandle listener = NO_SOCKET;
  ~Descriptors() {
    for (const int fd : fds) {
      ::close(fd);
    }
    if (listener != NO_SOCKET) {
      closeSocket(listener);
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
  std::string error;
  const std::string asked = formatHostPort(options.listen);
  const SocketHandle listener = openListener(options.listen, error);
  if (listener == NO_SOCKET) {
    printError("cannot listen on " + asked + ": " + error);
    return EXIT_RUNTIME_FAILURE;
  }
  descriptors.listener = listener;
  DiscoveryBeacon beacon;
  if (options.beacon &&
      !beacon.open(options.beaconTo, beaconText(hostName(), options.listen, names), error)) {
    printError(error);
    return EXIT_RUNTIME_FAILURE;
  }
  std::string busList;
  for (const std::string &name : names) {
    busList += (busList.empty() ? "" : ", ") + name;
  }
  const std::string where = formatHostPort(options.listen);
  std::printf("serving %s on %s\n", busList.c_str(), where.c_str());
  std::fflush(stdout);
  if (!options.listen.isLoopback()) {
    printError("warning: the socketcand protocol has no authentication: anyone who can reach " +
               where + " can send on the bus (keep it on 127.0.0.1 and use an SSH tunnel)");
  }
  SocketcandServer server(served, listener, wake[0], beacon, options.limits);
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
