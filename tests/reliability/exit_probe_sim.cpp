// Ends with two channels open and traffic flowing between them, over the simulated driver or
// the driver over stand-ins that host simulated adapters (exit_probe.h):
//   exit_probe_sim LIBRARY [unload]
#include "exit_probe.h"

using namespace canalusb::reliability;

int main(int argc, char **argv) {
  Ending ending{};
  if ((argc != 2 && argc != 3) || !endingNamed(argv[2], &ending)) {
    return probeFailed("usage: exit_probe_sim LIBRARY [unload]");
  }
  // Never destroyed, like the channels it opens.
  auto *library = new canalusb::testing::CanalLibrary(argv[1]);
  // The two adapters of the default simulated set.
  const canalHandle first = library->open("1;SIM00001;500", 0);
  const canalHandle second = library->open("2;SIM00002;500", 0);
  if (first == 0 || second == 0) {
    return probeFailed("cannot open the adapters SIM00001 and SIM00002");
  }
  return endWithChannelsOpen(*library, argv[1], first, second, ending);
}
