// serve: offers channels to network CAN clients over TCP with the socketcand protocol.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "commands.h"
#include "option_parser.h"
#include "serve_address.h"
#include "server/serve_limits.h"
#include "server/socket_layer.h"
#include "socketcand_command.h"
#include "socketcand_server.h"

namespace canaltool {
namespace {

constexpr const char *DEFAULT_LISTEN = "127.0.0.1:29536";
constexpr const char *DEFAULT_BEACON_TO = "255.255.255.255:42000";

struct BusOption {
  std::string name;
  std::string params;
};

struct ServeOptions {
  SocketAddress listen{};
  std::vector<BusOption> buses;
  bool beacon = false;
  SocketAddress beaconTo{};
  ServeLimits limits;
};

// Subscriptions or jobs: far more than any bus has identifiers, and still a bounded memory.
constexpr uint32_t MAX_ENTRIES = 10'000'000;

// Wraps parseUnsigned for options where 0 makes no sense; what names the option in the message.
uint32_t atLeastOne(const std::string &text, uint32_t max, const char *what) {
  const uint32_t value = parseUnsigned(text, max, what);
  if (value == 0) {
    throw UsageError(std::string(what) + " takes 1 or more");
  }
  return value;
}

BusOption parseBus(const std::string &text) {
  // The first '=' splits the text, so the open string may contain more of them: 'can0=a=b' gives
  // the name 'can0' and the params 'a=b'. The params are not examined here.
  const size_t equals = text.find('=');
  if (equals == std::string::npos) {
    throw UsageError("--bus takes NAME=PARAMS, not '" + text + "'");
  }
  BusOption bus{text.substr(0, equals), text.substr(equals + 1)};
  if (!isValidBusName(bus.name)) {
    throw UsageError("bus name '" + bus.name + "': 1 to 32 letters, digits, '_', '-' or '.'");
  }
  return bus;
}

// Collects the options in one pass, then checks what depends on several of them. Bad input leaves
// as a UsageError, before a driver or socket is touched. For a repeated option the last value
// wins, except --bus, which adds a bus each time.
ServeOptions parseServeOptions(const Arguments &args) {
  ServeOptions options;
  std::string listen = DEFAULT_LISTEN;
  std::string beaconTo = DEFAULT_BEACON_TO;
  ServeLimits &limits = options.limits;
  // The position in this table is the number given to longOnlyId in the switch below, so a new
  // option goes at the end, or the cases after it must be renumbered.
  OptionParser parser(args, {{0, "listen", true},
                             {0, "bus", true},
                             {0, "beacon", false},
                             {0, "beacon-to", true},
                             {0, "max-clients", true},
                             {0, "max-clients-per-address", true},
                             {0, "max-subscriptions", true},
                             {0, "max-total-subscriptions", true},
                             {0, "max-jobs", true},
                             {0, "max-total-jobs", true},
                             {0, "open-timeout", true},
                             {0, "keepalive", true}});
  int option = 0;
  std::string value;
  while (parser.next(option, value)) {
    switch (option) {
    case OptionParser::longOnlyId(0):
      listen = value;
      break;
    case OptionParser::longOnlyId(1):
      options.buses.push_back(parseBus(value));
      break;
    case OptionParser::longOnlyId(2):
      options.beacon = true;
      break;
    case OptionParser::longOnlyId(3):
      // Naming a destination also turns the beacon on, so --beacon is not needed beside it.
      beaconTo = value;
      options.beacon = true;
      break;
    case OptionParser::longOnlyId(4):
      limits.clients = atLeastOne(value, 65535, "--max-clients");
      break;
    case OptionParser::longOnlyId(5):
      limits.clientsPerAddress = atLeastOne(value, 65535, "--max-clients-per-address");
      break;
    case OptionParser::longOnlyId(6):
      // The subscription and job limits accept 0, unlike the client limits, which go through
      // atLeastOne.
      limits.subscriptionsPerClient = parseUnsigned(value, MAX_ENTRIES, "--max-subscriptions");
      break;
    case OptionParser::longOnlyId(7):
      limits.subscriptions = parseUnsigned(value, MAX_ENTRIES, "--max-total-subscriptions");
      break;
    case OptionParser::longOnlyId(8):
      limits.jobsPerClient = parseUnsigned(value, MAX_ENTRIES, "--max-jobs");
      break;
    case OptionParser::longOnlyId(9):
      limits.jobs = parseUnsigned(value, MAX_ENTRIES, "--max-total-jobs");
      break;
    case OptionParser::longOnlyId(10):
      limits.openTimeout = std::chrono::seconds(atLeastOne(value, 3600, "--open-timeout"));
      break;
    case OptionParser::longOnlyId(11):
      limits.keepaliveIdle = std::chrono::seconds(parseUnsigned(value, 7200, "--keepalive"));
      break;
    default:
      break;
    }
  }
  if (!parser.positionals().empty()) {
    throw UsageError("serve takes no arguments, only options: '" + parser.positionals()[0] + "'");
  }
  if (options.buses.empty()) {
    throw UsageError("serve needs at least one --bus NAME=PARAMS");
  }
  // Each name is compared with the ones before it, so the message names the first bus that repeats
  // an earlier one.
  for (size_t i = 0; i < options.buses.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (options.buses[i].name == options.buses[j].name) {
        throw UsageError("bus name '" + options.buses[i].name + "' given twice");
      }
    }
  }
  // One address can't hold more clients than the server takes in all: with 4 clients in total and
  // 10 per address, the second limit becomes 4. This waits until the loop is over because the two
  // options may come in either order.
  limits.clientsPerAddress = std::min(limits.clientsPerAddress, limits.clients);
  // Resolved after the loop, so a default that was replaced on the command line is never looked
  // up.
  options.listen = parseHostPort(listen, "--listen");
  options.beaconTo = parseHostPort(beaconTo, "--beacon-to");
  return options;
}

// Closes file descriptors when serve ends, however it ends.
struct Descriptors {
  // Stays empty until the pipe exists, so an earlier return closes nothing.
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
  // The call gets one byte less than the buffer holds, so the last byte stays zero and a name cut
  // to fit is still terminated.
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
    return "localhost";
  }
  return name;
}

} // namespace

// Sets things up in the order they depend on each other: driver, wake-up pipe, channels, listener,
// beacon, server. A failure at any of these steps returns at once, and the destructors undo the
// earlier steps in reverse order.
int serveCommand(ToolContext &context, const Arguments &args) {
  ServeOptions options = parseServeOptions(args);
  CanalDriver *driver = context.driver();
  if (driver == nullptr) {
    return EXIT_RUNTIME_FAILURE;
  }
  Descriptors descriptors;
  int wake[2] = {-1, -1};
  // The write end goes to the channels and the read end to the server. Non-blocking, so a write to
  // a full pipe fails at once instead of holding up the writer.
  if (::pipe2(wake, O_NONBLOCK | O_CLOEXEC) != 0) {
    printError(std::string("pipe: ") + std::strerror(errno));
    return EXIT_RUNTIME_FAILURE;
  }
  descriptors.fds = {wake[0], wake[1]};
  // Declared after the pipe, so the receive threads have ended before it is closed.
  std::vector<std::unique_ptr<ServedChannel>> channels;
  // Plain pointers for the server; channels keeps the ownership. They stay valid while channels
  // grows, because the vector moves its unique_ptrs and not the objects they point to.
  std::vector<ServedChannel *> served;
  std::vector<std::string> names;
  for (const BusOption &bus : options.buses) {
    channels.push_back(std::make_unique<ServedChannel>(bus.name, bus.params, *driver));
    // The channels start before the listener opens, so a bus that can't be started ends the
    // command before a client can connect.
    if (!channels.back()->start(context.options().flags, wake[1])) {
      return EXIT_RUNTIME_FAILURE;
    }
    served.push_back(channels.back().get());
    names.push_back(bus.name);
  }
  std::string error;
  // Formatted before openListener is handed the address, so the failure message shows the address
  // as it was parsed.
  const std::string asked = formatHostPort(options.listen);
  const SocketHandle listener = openListener(options.listen, error);
  if (listener == NO_SOCKET) {
    printError("cannot listen on " + asked + ": " + error);
    return EXIT_RUNTIME_FAILURE;
  }
  // From here on the destructor closes the listener, also when the beacon below fails to open.
  descriptors.listener = listener;
  DiscoveryBeacon beacon;
  // Opened after the listener, so nothing is announced when listening failed. Without --beacon the
  // object stays unopened but is still passed to the server.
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
  // When stdout is a pipe or a file, the line would otherwise stay in the buffer while the server
  // runs.
  std::fflush(stdout);
  if (!options.listen.isLoopback()) {
    printError("warning: the socketcand protocol has no authentication: anyone who can reach " +
               where + " can send on the bus (keep it on 127.0.0.1 and use an SSH tunnel)");
  }
  SocketcandServer server(served, listener, wake[0], beacon, options.limits);
  server.run();
  // Read after run has returned, while the channels still exist. Dropped frames are reported but
  // don't change the exit code.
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
