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
  printError("bridging " + channel->name() + " and " + name +
             (link.created() ? " (created as vcan, removed on exit)" : "") + "; Ctrl-C stops");
  BridgeLoop loop(*channel, socket, name.c_str());
  const int code = loop.run();
  const BridgeCounts &counts = loop.counts();
  printError(std::to_string(counts.toInterface.load()) + " frames to " + name + ", " +
             std::to_string(counts.toAdapter.load()) + " to " + channel->name() + ", " +
             std::to_string(counts.notForwarded.load()) + " not forwarded");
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
