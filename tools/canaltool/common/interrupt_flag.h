// Ctrl-C (SIGINT) and SIGTERM ask the long-running subcommands to finish cleanly.
#pragma once

namespace canaltool {

void installInterruptHandler();
bool interrupted();
// Sleeps up to ms milliseconds, returning early (false) when interrupted.
bool sleepUnlessInterrupted(unsigned ms);

} // namespace canaltool
