/*
 * canalusb: the adapter's clock against the host's, per channel (libcanalusb and
 * libcanalusb-sim, canalusb.dll and canalusb-sim.dll).
 *
 * The adapter stamps each received frame (canalMsg.timestamp) with its own clock: microseconds
 * since it powered up, wrapping every 2^32 us (71.6 minutes), at a rate of its own. It has no
 * request that reads that clock, and a frame read from the receive queue late cannot tell when
 * it arrived. The channel's receive worker sees every packet arrive, so it keeps the offset
 * between the two clocks: the smallest host arrival time minus adapter stamp among the
 * packets of the last 5 to 10 seconds (the packets that waited least), so that it follows an
 * adapter clock that drifts from the host's and a host clock that is set.
 *
 * The host clock is the system's wall clock in microseconds since 1970-01-01 00:00 UTC (what
 * time() and Python's time.time() read). A frame stamped S arrived at about
 *
 *   S + offset + k * 2^32 microseconds
 *
 * for the whole number k that puts that time closest before the moment the frame was taken
 * from the queue (the stamp wraps; the offset carries the wraps the worker counted).
 */
#ifndef CANALUSB_CANALUSB_CLOCK_H
#define CANALUSB_CANALUSB_CLOCK_H

#include "canalusb/canal.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The channel's clock offset into *offsetMicros, as of the packets received so far.
 *
 * CANAL_ERROR_SUCCESS; CANAL_ERROR_FIFO_EMPTY when no packet has arrived yet since the open
 * (nothing is written); CANAL_ERROR_PARAMETER for a null pointer; CANAL_ERROR_MEMORY for a
 * handle that names no open channel. Safe on any thread, beside every other call. */
CANAL_API int32_t CANAL_CALL canalusbGetClockOffset(canalHandle handle, int64_t *offsetMicros);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* CANALUSB_CANALUSB_CLOCK_H */
