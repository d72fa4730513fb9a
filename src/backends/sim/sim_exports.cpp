// The control exports of the simulated driver.
#include "canalusb/canalusb_sim.h"

#include "backends/sim/sim_default_platform.h"

using canalusb::sim::simPlatform;

extern "C" {

CANAL_API int CANAL_CALL canalusbSimReset(const char *adapters) {
  return simPlatform().reset(adapters);
}

CANAL_API int CANAL_CALL canalusbSimUnplug(const char *serial) {
  return simPlatform().unplug(serial);
}

CANAL_API int CANAL_CALL canalusbSimInject(const char *serial, const unsigned char *packet,
                                           unsigned int length) {
  return simPlatform().inject(serial, packet, length);
}

CANAL_API int CANAL_CALL canalusbSimSetResult(const char *serial, unsigned char request,
                                              unsigned char code) {
  return simPlatform().setResult(serial, request, code);
}

} // extern "C"
