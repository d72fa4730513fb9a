/*
 * canalusb: controls of the simulated driver (libcanalusb-sim.so, canalusb-sim.dll).
 *
 * The simulated driver offers the CANAL interface over simulated adapters on a virtual CAN
 * bus. Its adapters come from the environment variable CANALUSB_SIM, read when the adapters
 * are first needed: comma-separated SERIAL:DEVICEID entries, SERIAL the adapter's serial text
 * (printable ASCII without '#', ',' or ':', at most 64 characters) and DEVICEID a decimal
 * 0 to 65535 that it reports as its device id. Unset or empty: "SIM00001:1,SIM00002:2".
 * Malformed: no adapters.
 *
 * A frame that a started adapter transmits reaches every other started adapter with the same
 * bit rate (prescaler x (1 + tseg1 + tseg2)), stamped with the receiver's clock in
 * microseconds since power-up. Each adapter's IN FIFO holds 65536 frames; a frame that finds
 * it full is dropped and counted as an overrun.
 *
 * Where several adapters share a serial, the calls below act on the first one listed.
 */
#ifndef CANALUSB_CANALUSB_SIM_H
#define CANALUSB_CANALUSB_SIM_H

#include "canalusb/canal.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Replaces all simulated adapters by the list (same format as CANALUSB_SIM; NULL or empty
 * for the default set), every adapter powered up fresh. 0; -1 while any channel is open or
 * for malformed text (nothing changes then). */
CANAL_API int CANAL_CALL canalusbSimReset(const char *adapters);

/* The adapter vanishes: it is no longer listed, its control transfers fail and its bulk
 * transfers fail with error 22, pending reads included. It stays gone until
 * canalusbSimReset. 0 (also when it was gone already); -1 for an unknown serial. */
CANAL_API int CANAL_CALL canalusbSimUnplug(const char *serial);

/* The adapter delivers these bytes (any content, 0 to 64 of them) as one bulk IN packet
 * after those it already holds. They count in no statistics. 0; -1 for an unknown or
 * unplugged serial or a length over 64; -2 while its IN FIFO is full. */
CANAL_API int CANAL_CALL canalusbSimInject(const char *serial, const unsigned char *packet,
                                           unsigned int length);

/* From now on the adapter refuses the request with this code, which the result read-back
 * after it reports; code 0 restores the normal answer. 0; -1 for an unknown serial. */
CANAL_API int CANAL_CALL canalusbSimSetResult(const char *serial, unsigned char request,
                                              unsigned char code);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* CANALUSB_CANALUSB_SIM_H */
