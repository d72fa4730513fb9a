// cli/: the command line, on top of every other folder: main, the usage text, the table of
// subcommands below, and each subcommand's entry (*_command.cpp), which parses its arguments
// and hands them to its feature folder (dump/, replay/, server/, bridge/, traffic/) or, for
// info and send, to driver/ directly.
//
// The subcommands. Each parses its own arguments first (a mistake throws UsageError),
// then loads the driver through the context, and returns the process exit code.
#pragma once

#include <string>
#include <vector>

#include "driver/tool_context.h"

namespace canaltool {

using Arguments = std::vector<std::string>;

// On Windows serve only says it is not available there.
int serveCommand(ToolContext &context, const Arguments &args);

int dumpCommand(ToolContext &context, const Arguments &args);
int sendCommand(ToolContext &context, const Arguments &args);
int genCommand(ToolContext &context, const Arguments &args);
int infoCommand(ToolContext &context, const Arguments &args);
int demoCommand(ToolContext &context, const Arguments &args);
int bridgeCommand(ToolContext &context, const Arguments &args);
int playCommand(ToolContext &context, const Arguments &args);
// The simulated driver's controls (cli/sim_command.cpp).
int simCommand(ToolContext &context, const Arguments &args);
int topCommand(ToolContext &context, const Arguments &args);

} // namespace canaltool
