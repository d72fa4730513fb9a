#include "backends/sim/sim_default_platform.h"

namespace canalusb {

namespace sim {

SimPlatform &simPlatform() {
  // Never destroyed, like the channel table: workers of channels an application leaves open
  // at exit may still be inside a transfer.
  static SimPlatform *platform = new SimPlatform();
  return *platform;
}

} // namespace sim

UsbPlatform &defaultUsbPlatform() {
  return sim::simPlatform();
}

} // namespace canalusb
