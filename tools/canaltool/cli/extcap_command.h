// The extcap entry point: Wireshark runs canaltool with --extcap-... options and no command.
#pragma once

namespace canaltool {

// True when Wireshark, not a user, started this process.
bool isExtcapCommandLine(int argc, char **argv);
int extcapCommand(int argc, char **argv);

} // namespace canaltool
