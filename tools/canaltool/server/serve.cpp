// Offers channels to network CAN clients over TCP with the socketcand protocol.
#include "server/serve.h"

#include <cstdio>
#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "common/interrupt_flag.h"
#include "server/serve_address.h"
#include "server/socket_layer.h"
#include "server/socketcand_server.h"

namespace canaltool {
namespace {

// Closes the sockets when serve ends, however it ends.
struct Descriptors {
  WakeUpPair wake;
  SocketHandle listener = NO_SOCKET;
  ~Descriptors() {
    // Runs even when openWakeUpPair has failed, so closeWakeUpPair has to accept a pair that was
    // never opened.
    closeWakeUpPair(wake);
    if (listener != NO_SOCKET) {
      closeSocket(listener);
    }
  }
};

std::string hostName() {
  char name[256] = {};
  // Leaving out the last byte keeps the zero there, so a shortened name still ends properly. An
  // empty name counts as a failure, so the beacon text gets a usable one.
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
    return "localhost";
  }
  return name;
}

} // namespace

// Takes the options by value, as its own copy to work on. Each early return relies on the
// destructors: beacon and channels go first, the sockets in descriptors last.
int serve(ToolContext &context, ServeOptions options) {
  CanalDriver *driver = context.driver();
  if (driver == nullptr) {
    return EXIT_RUNTIME_FAILURE;
  }
  Descriptors descriptors;
  std::string error;
  if (!openWakeUpPair(descriptors.wake, error)) {
    printError(error);
    return EXIT_RUNTIME_FAILURE;
  }
  // Declared after the wake-up pair, so the receive threads have ended before it is closed.
  std::vector<std::unique_ptr<ServedChannel>> channels;
  // Borrowed pointers, in the order of options.buses; channels must outlive the server that uses
  // them.
  std::vector<ServedChannel *> served;
  std::vector<std::string> names;
  for (const BusOption &bus : options.buses) {
    channels.push_back(std::make_unique<ServedChannel>(bus.name, bus.params, *driver));
    // Every channel gets the same write end, so one read end is enough for the server to wait on.
    if (!channels.back()->start(context.options().flags, descriptors.wake.writeEnd)) {
      return EXIT_RUNTIME_FAILURE;
    }
    served.push_back(channels.back().get());
    names.push_back(bus.name);
  }
  // Kept for the failure message, in the form the address had before openListener received it.
  const std::string asked = formatHostPort(options.listen);
  const SocketHandle listener = openListener(options.listen, error);
  if (listener == NO_SOCKET) {
    printError("cannot listen on " + asked + ": " + error);
    return EXIT_RUNTIME_FAILURE;
  }
  descriptors.listener = listener;
  DiscoveryBeacon beacon;
  // The text is built after the listener is open, from options.listen as it stands then. With the
  // beacon off, the && skips both the host name lookup and the opening.
  if (options.beacon &&
      !beacon.open(options.beaconTo, beaconText(hostName(), options.listen, names), error)) {
    printError(error);
    return EXIT_RUNTIME_FAILURE;
  }
  std::string busList;
  for (const std::string &name : names) {
    // The separator goes ahead of each name but the first: 'can0' and 'can1' become 'can0, can1'.
    busList += (busList.empty() ? "" : ", ") + name;
  }
  const std::string where = formatHostPort(options.listen);
  const std::string serving = "serving " + busList + " on " + where + "\n";
  writeUnlessInterrupted(STDOUT_FD, serving.data(), serving.size());
  if (!options.listen.isLoopback()) {
    printError("warning: the socketcand protocol has no authentication: anyone who can reach " +
               where + " can send on the bus (keep it on 127.0.0.1 and use an SSH tunnel)");
  }
  SocketcandServer server(served, listener, descriptors.wake.readEnd, beacon, options.limits);
  server.run();
  // The server has stopped by now but the channels are still alive, so the counters can be read. A
  // bus without losses prints nothing.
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
