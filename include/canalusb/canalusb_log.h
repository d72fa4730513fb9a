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
 * error, newline included, in one write, so that lines from several threads never mix; a line
 * that standard error would block on is dropped instead (see below). Drops at the receive-
 * queue limit are reported at most once a second.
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
 * The handler is called one line at a time, in the order the lines were logged, on a thread
 * that calls the driver (just before that call returns) or on one of a channel's receive and
 * transmit workers; no lock or channel of the driver's is held meanwhile. It may therefore call
 * every driver function, CanalOpen and CanalClose included, with one exception: CanalClose of
 * a channel, called on one of that channel's own workers, answers CANAL_ERROR_GENERIC at once
 * and leaves the channel open. Lines those calls would log are dropped. It must not call this
 * function: that call fails. Keep it short: a worker that delivers a line moves no frames.
 *
 * Once this function has returned, the previous handler is never called again (it waits for a
 * call in progress), so its context may be freed; lines not yet delivered go to the new one.
 *
 * The driver's workers never wait for a line to be delivered, and no thread waits while it
 * holds anything of the driver's: lines that find the driver's queue of 128 full (after a
 * wait of at most 20 ms on an application's thread outside the driver's calls), and lines
 * standard error cannot take at once (a pipe nobody reads), are dropped and counted, and the next line delivered is preceded by one that gives the count. In a child
 * process after fork() nothing is logged.
 *
 * 0; -1 for a level outside -1 to 3, a call from inside the handler or a call in a child
 * process after fork() (nothing changes). */
CANAL_API int CANAL_CALL canalusbSetLogHandler(canalusbLogHandler handler, void *context,
                                               int level);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* CANALUSB_CANALUSB_LOG_H */
