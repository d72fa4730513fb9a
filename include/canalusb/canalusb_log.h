/*
 * canalusb: the driver's diagnostic log (libcanalusb and libcanalusb-sim, canalusb.dll and
 * canalusb-sim.dll).
 *
 * The CANAL calls answer with result codes only; the log says why: which field of an open
 * string was refused, that no adapter with the serial was present, which request an adapter
 * refused, why a worker gave up. It is off unless the environment variable CANALUSB_DEBUG,
 * read once when the library is loaded, turns it on:
 *
 *   unset, empty, 0 or off   nothing is written
 *   1 or error               why an open or a request failed, why a worker gave up
 *   2 or info                also retries after fast failures and frames dropped at the
 *                            receive-queue limit (summarised, never one line per frame)
 *   3 or debug               also every control request that fails
 *
 * Larger numbers read as 3; the words are read in any case; any other value reads as 1.
 *
 * Each line reads "canalusb: LEVEL: TEXT" (LEVEL is error, info or debug), at most 511 bytes
 * (a longer one is cut and ends in "..."). Without a handler every line goes to standard
 * error, newline included, in one write, so that lines from several threads never mix.
 */
#ifndef CANALUSB_CANALUSB_LOG_H
#define CANALUSB_CANALUSB_LOG_H

#include "canalusb/canal.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CANALUSB_LOG_OFF 0
#define CANALUSB_LOG_ERROR 1
#define CANALUSB_LOG_INFO 2
#define CANALUSB_LOG_DEBUG 3
/* As the level of canalusbSetLogHandler: the level that CANALUSB_DEBUG set. */
#define CANALUSB_LOG_FROM_ENVIRONMENT (-1)

/* Receives one line (without a newline; valid during the call only) and its level. */
typedef void (*canalusbLogHandler)(int level, const char *line, void *context);

/* Sends every line from now on to handler, called with context, instead of standard error
 * (NULL restores standard error), and sets the most detailed level delivered:
 * CANALUSB_LOG_OFF to CANALUSB_LOG_DEBUG, or CANALUSB_LOG_FROM_ENVIRONMENT.
 *
 * Calls of the handler are serialised with each other and with this function by one lock:
 * the handler runs on the thread that logs, one thread at a time, and once this function has
 * returned the previous handler is never called again, so its context may be freed. Keep the
 * handler short, as the driver's thread that logs waits for it. It may call the driver's
 * functions; lines those calls would log are dropped. It must not call this function: that
 * call fails.
 *
 * 0; -1 for a level outside -1 to 3 or a call from inside the handler (nothing changes). */
CANAL_API int CANAL_CALL canalusbSetLogHandler(canalusbLogHandler handler, void *context,
                                               int level);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* CANALUSB_CANALUSB_LOG_H */
