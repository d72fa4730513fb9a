// serve: offers channels to network CAN clients over TCP with the socketcand protocol.
#include <algorithm>

#include "cli/commands.h"
#include "common/option_parser.h"
#include "server/serve.h"
#include "server/serve_address.h"
#include "server/socket_layer.h"
#include "server/socketcand_command.h"

namespace canaltool {
namespace {

// Collects the options of serve into a ServeOptions and starts the server with them. Values are
// range-checked as they are read, while rules that involve several options, such as unique bus
// names, wait until the loop has ended. The sockets have to be started before any of this, because
// the addresses are parsed with their help. This default listens on the loopback address only, so
// other machines can connect only if --listen says so.
constexpr const char *DEFAULT_LISTEN = "127.0.0.1:29536";
constexpr const char *DEFAULT_BEACON_TO = "255.255.255.255:42000";

// Subscriptions or jobs: far more than any bus has identifiers, and still a bounded memory.
constexpr uint32_t MAX_ENTRIES = 10'000'000;

// For limits where 0 would make no sense; parseUnsigned checks the upper end.
uint32_t atLeastOne(const std::string &text, uint32_t max, const char *what) {
  const uint32_t value = parseUnsigned(text, max, what);
  if (value == 0) {
    throw UsageError(std::string(what) + " takes 1 or more");
  }
  return value;
}

BusOption parseBus(const std::string &text) {
  // Only the first '=' separates, so the parameters may contain others: "a=b=c" is the bus "a"
  // with "b=c".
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

// Throws UsageError for the first thing wrong.
ServeOptions parseServeOptions(const Arguments &args) {
  ServeOptions options;
  // The addresses stay text until the options are read, so that defaults and given values go
  // through the same parser, and only the last of a repeated option is resolved.
  std::string listen = DEFAULT_LISTEN;
  std::string beaconTo = DEFAULT_BEACON_TO;
  ServeLimits &limits = options.limits;
  // The cases below use the zero-based positions in this list; a new option is best added at its
  // end, as one in the middle would shift those after it.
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
      beaconTo = value;
      // Naming a destination switches the beacon on, so --beacon is not needed as well.
      options.beacon = true;
      break;
    case OptionParser::longOnlyId(4):
      limits.clients = atLeastOne(value, 65535, "--max-clients");
      break;
    case OptionParser::longOnlyId(5):
      limits.clientsPerAddress = atLeastOne(value, 65535, "--max-clients-per-address");
      break;
    case OptionParser::longOnlyId(6):
      // Unlike the client limits, this one and the three after it accept 0.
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
      // Seconds, from 1 up to one hour.
      limits.openTimeout = std::chrono::seconds(atLeastOne(value, 3600, "--open-timeout"));
      break;
    case OptionParser::longOnlyId(11):
      // Seconds, up to two hours; 0 is accepted here.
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
  // Compares each bus with those before it, so each pair is looked at once.
  for (size_t i = 0; i < options.buses.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (options.buses[i].name == options.buses[j].name) {
        throw UsageError("bus name '" + options.buses[i].name + "' given twice");
      }
    }
  }
  // One address cannot hold more clients than the server takes: with limits of 4 in all and 10 per
  // address, the second becomes 4. It is done after the loop so that the order of the two options
  // does not matter.
  limits.clientsPerAddress = std::min(limits.clientsPerAddress, limits.clients);
  options.listen = parseHostPort(listen, "--listen");
  options.beaconTo = parseHostPort(beaconTo, "--beacon-to");
  return options;
}

} // namespace

int serveCommand(ToolContext &context, const Arguments &args) {
  // Before the options: the addresses in them are resolved through the sockets.
  std::string error;
  if (!startSockets(error)) {
    printError(error);
    return EXIT_RUNTIME_FAILURE;
  }
  // The options are parsed before serve is entered, so a usage error leaves through the exception
  // without the server having started.
  return serve(context, parseServeOptions(args));
}

} // namespace canaltool
