// bridge: joins a channel to a SocketCAN interface, so that candump, cansend, Wireshark and
// every other SocketCAN program reach the adapter. Linux only.
#include <cstdio>

#include "cli/commands.h"
#include "common/option_parser.h"

#if defined(__linux__)
#include "bridge/bridge_loop.h"
#include "bridge/socketcan_socket.h"
#include "bridge/vcan_link.h"
#endif

namespace canaltool {

#if defined(__linux__)

namespace {

std::string parseInterfaceName(const Arguments &args) {
  OptionParser parser(args, {});
  int option = 0;
  std::string value;
  while (parser.next(option, value)) {
  }
  if (parser.positionals().size() != 1) {
    throw UsageError("bridge needs one SocketCAN interface name, such as vcan0");
  }
  return parser.positionals().front();
}

} // namespace

int bridgeCommand(ToolContext &context, const Arguments &args) {
  const std::string name = parseInterfaceName(args);
  VcanLink link;
  std::string error;
  if (!link.acquire(name, error)) {
    printError(error);
    return EXIT_RUNTIME_FAILURE;
  }
  SocketCanSocket socket;
  if (!socket.open(link.index(), name, error)) {
    printError(error);
    return EXIT_RUNTIME_FAILURE;
  }
  const std::unique_ptr<ChannelSession> channel = context.openChannel();
  if (!channel) {
    return EXIT_RUNTIME_FAILURE;
  }
  std::fprintf(stderr, "canaltool: bridging %s and %s%s; Ctrl-C stops\n", channel->name().c_str(),
               name.c_str(), link.created() ? " (created as vcan, removed on exit)" : "");
  BridgeLoop loop(*channel, socket, name.c_str());
  const int code = loop.run();
  const BridgeCounts &counts = loop.counts();
  std::fprintf(stderr, "canaltool: %llu frames to %s, %llu to %s, %llu not forwarded\n",
               static_cast<unsigned long long>(counts.toInterface.load()), name.c_str(),
               static_cast<unsigned long long>(counts.toAdapter.load()), channel->name().c_str(),
               static_cast<unsigned long long>(counts.notForwarded.load()));
  return code;
}

#else

// Said before the arguments are looked at: no interface name makes it work here.
int bridgeCommand(ToolContext &, const Arguments &) {
  printError("bridge is not available on this system: SocketCAN is Linux's");
  return EXIT_RUNTIME_FAILURE;
}

#endif

} // namespace canaltool
