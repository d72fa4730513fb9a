// The end of a program that leaves its channels open with traffic flowing, as an application
// that never closes them ends. Its exit status is 0 when the process ended as it should; a
// driver that destroys what its workers still use at exit turns that into a crash.
#pragma once

#include <cstdio>

#include "canal_library.h"

namespace canalusb::reliability {

enum class Ending {
  returnFromMain, // main returns while the traffic still runs
  unloadFirst,    // the program stops its own threads, unloads the library, lets the driver's
                  // workers run on for a while and ends the process
};

// The ending a program's last argument names: none (null) returnFromMain, "unload"
// unloadFirst; false for anything else.
bool endingNamed(const char *word, Ending *ending);

// Sends on the first channel and receives on the second until frames have arrived, then ends
// as asked. Returns the status for main to return; unloadFirst returns only on failure.
int endWithChannelsOpen(testing::CanalLibrary &library, const char *libraryPath,
                        canalHandle sending, canalHandle receiving, Ending ending);

// A message on stderr, and the status that says the program could not get as far as its end.
int probeFailed(const char *what);

} // namespace canalusb::reliability
