// server/: canaltool serve, a socketcand server: the listening socket, the sessions of its
// clients (the protocol's commands, elements and frame format, BCM timers, control mode), the
// served channels with their receive threads, and the discovery beacon. POSIX sockets only. It
// opens its channels through driver/ and prints frames with formats/.
#pragma once

#include <string>
#include <vector>

#include "driver/tool_context.h"
#include "server/serve_limits.h"
#include "server/socket_layer.h"

namespace canaltool {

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

// Serves until Ctrl-C; the process exit code, with failures printed.
int serve(ToolContext &context, ServeOptions options);

} // namespace canaltool
