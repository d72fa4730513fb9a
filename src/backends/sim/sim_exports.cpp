// The control exports of the simulated driver.
#include "canalusb/canalusb_sim.h"

#include "backends/sim/sim_default_platform.h"

using canalusb::sim::simPlatform;

extern "C" {

// Like the functions below, passes its arguments on unchanged to the one platform of the process
// and returns its answer. The platform object is created by the first call that needs it.
CANAL_API int CANAL_CALL canalusbSimReset(const char *adapters) {
  return simPlatform().reset(adapters);
}

CANAL_API int CANAL_CALL canalusbSimUnplug(const char *serial) {
  return simPlatform().unplug(serial);
}

// packet must have length readable bytes behind it, since nothing is checked at this layer.
CANAL_API int CANAL_CALL canalusbSimInject(const char *serial, const unsigned char *packet,
                                           unsigned int length) {
  return simPlatform().inject(serial, packet, length);
}

CANAL_API int CANAL_CALL canalusbSimSetResult(const char *serial, unsigned char request,
                                              unsigned char code) {
  return simPlatform().setResult(serial, request, code);
}

// An interface opened before the unplugging keeps reporting the adapter unplugged, because
// SimAdapter::replug starts a new plug generation.
CANAL_API int CANAL_CALL canalusbSimReplug(const char *serial) {
  return simPlatform().replug(serial);
}

CANAL_API int CANAL_CALL canalusbSimSetErrorCounters(const char *serial,
                                                     unsigned int transmitErrors,
                                                     unsigned int receiveErrors) {
  return simPlatform().setErrorCounters(serial, transmitErrors, receiveErrors);
}

CANAL_API int CANAL_CALL canalusbSimGetErrorCounters(const char *serial,
                                                     unsigned int *transmitErrors,
                                                     unsigned int *receiveErrors) {
  return simPlatform().getErrorCounters(serial, transmitErrors, receiveErrors);
}

// Takes a bit rate and the parts of a frame, where Bus::setPhantom takes a bit key and a finished
// BusFrame. A bus that is not paced refuses phantoms.
CANAL_API int CANAL_CALL canalusbSimSetPhantom(unsigned int node, unsigned int bitRate,
                                               unsigned int flags, unsigned int id,
                                               unsigned int length, unsigned int framesPerSecond) {
  return simPlatform().setPhantom(node, bitRate, flags, id, length, framesPerSecond);
}

} // extern "C"
