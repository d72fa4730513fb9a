// serve on Windows: its server is built on POSIX sockets and poll.
#include "cli/commands.h"

namespace canaltool {

int serveCommand(ToolContext &, const Arguments &) {
  printError("serve is not available on Windows");
  return EXIT_RUNTIME_FAILURE;
}

} // namespace canaltool
