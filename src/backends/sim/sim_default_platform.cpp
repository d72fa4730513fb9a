#include "backends/sim/sim_default_platform.h"

#include "platform/library_lifetime.h"

namespace canalusb {

namespace sim {

namespace {

SimPlatform *&platformSlot() {
  static SimPlatform *platform = new SimPlatform();
  return platform;
}

// Like the channel table, destroyed only by the unload of a library that never opened an
// adapter: workers of channels an application leaves open at exit may still be inside a
// transfer.
#if !defined(_WIN32)
__attribute__((destructor)) void freeSimPlatformAtUnload() {
  if (platform::mayFreeAtUnload()) {
    delete platformSlot();
    platformSlot() = nullptr;
  }
}
#endif

} // namespace

SimPlatform &simPlatform() {
  return *platformSlot();
}

} // namespace sim

UsbPlatform &defaultUsbPlatform() {
  return sim::simPlatform();
}

} // namespace canalusb
