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
 *
 * Timing. The environment variable CANALUSB_SIM_TIMING, read where CANALUSB_SIM is read,
 * chooses how the bus carries frames. Unset, empty, "none" or anything but "bus": at once,
 * as described above. "bus": as a CAN bus does:
 * - Pacing: a frame occupies the bus for its length on the wire at its bit rate (50 MHz /
 *   (prescaler x (1 + tseg1 + tseg2))): start of frame, arbitration and control fields, data,
 *   CRC, CRC delimiter, acknowledgement slot and delimiter, 7 bits of end of frame and 3 of
 *   intermission, with the stuff bits of the frame's actual bits. One frame at a time is on
 *   the bus. Each adapter holds 64 frames to send; a bulk write waits for room (up to its
 *   pipe time-out), so a sender is held to the bus's pace and CanalSend meets back-pressure
 *   once the driver's queue is full. Receivers stamp a frame with the moment it ended on the
 *   bus, in their own clocks.
 * - Arbitration: of the frames ready when the bus becomes free, the one with the lowest
 *   identifier goes first (for the same base identifier a standard frame before an extended
 *   one, a data frame before a remote one). Each adapter sends its own frames in order.
 * - Acknowledgement: a frame that no other node at its bit rate acknowledges (a started
 *   adapter, here or in another process of the shared bus, or a phantom node) is an
 *   acknowledgement error: its sender sends it again after the error frame, its transmit
 *   error counter rising by 8 each time (a transmission that succeeds takes 1 off). Every
 *   such error counts, error passive or not, so a lone sender ends bus off. At either counter
 *   96 or more the adapter is error warning, at 128 or more error passive; at a transmit
 *   counter over 255 it is bus off: it neither sends nor receives, and drops what it is given
 *   to send, until it is stopped and started again (CanalInterfaceStop, CanalInterfaceStart),
 *   which sets both counters to 0 and lets it join the bus at once.
 * - A started adapter at another bit rate cannot read a frame: it counts a receive error
 *   (its receive error counter rising by 1; a good frame takes 1 off, or brings it back to 120
 *   from above 127) and receives an error frame instead: flags 0x04 (CANAL's status-message
 *   flag), identifier 0, no data, stamped like a frame.
 * - Status word (CanalGetStatus, channel_status): besides the adapter state (bits 7-0) and
 *   the overrun bit (bit 16), bit 29 error warning (0x20000000), bit 30 error passive
 *   (0x40000000) or bit 31 bus off (0x80000000), at most one of them. The statistics count
 *   each entry into error warning (cntBusWarnings) and into bus off (cntBusOff). The error
 *   counters and these bits are kept in either timing; without bus timing only
 *   canalusbSimSetErrorCounters changes them.
 * - With CANALUSB_SIM_BUS the processes share one bus time, the machine's monotonic clock:
 *   each process announces a frame when it starts it, and a frame of another process keeps
 *   the bus busy here as well. Of two frames of different processes that overlap, the one
 *   that started first (at the same moment: the one that wins arbitration) keeps the bus;
 *   the other is withdrawn and sent again after it, as after a lost arbitration. Frames of
 *   other processes reach the adapters 5 ms after they ended, stamped with their end. The
 *   processes announce the bit rates their adapters listen at, on a change and every 250 ms;
 *   an announcement holds for a second. An announcement that arrives later than the frame it
 *   concerns lasts (a machine too busy to run a process for that long) can let two frames
 *   overlap, or a withdrawn one arrive. The processes of one shared bus use the same timing;
 *   processes of the other timing do not hear them.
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
 * canalusbSimReset or canalusbSimReplug. 0 (also when it was gone already); -1 for an unknown
 * serial. */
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

/* An unplugged adapter comes back: listed again, powered up fresh (state, counters,
 * statistics, filters and forced results cleared), ready to be opened. Channels opened before
 * the unplug stay dead (their calls answer 13) and do not keep it from being opened again.
 * 0; -1 for an unknown serial or an adapter that is not unplugged. */
CANAL_API int CANAL_CALL canalusbSimReplug(const char *serial);

/* Sets the adapter's error counters, transmit 0 to 256 (256: bus off) and receive 0 to 255;
 * its error state follows from them as under Timing above, in either timing. Starting the
 * adapter after a stop sets both to 0. 0; -1 for an unknown or unplugged serial or a counter
 * out of range. */
CANAL_API int CANAL_CALL canalusbSimSetErrorCounters(const char *serial,
                                                     unsigned int transmitErrors,
                                                     unsigned int receiveErrors);

/* Reads the adapter's error counters into the non-null pointers. 0; -1 for an unknown
 * serial. */
CANAL_API int CANAL_CALL canalusbSimGetErrorCounters(const char *serial,
                                                     unsigned int *transmitErrors,
                                                     unsigned int *receiveErrors);

/* Bus timing only: phantom node `node` (0 to 7), a node of the bus that is no adapter, sends
 * framesPerSecond frames a second (at most 1000000; fewer when the bus is busier than that),
 * each with this identifier, flags (CANAL_IDFLAG_EXTENDED, CANAL_IDFLAG_RTR) and length (0
 * to 8 bytes of zero), at bitRate bit/s (50000000 must be a multiple of it: 500000 matches
 * the adapters opened at 500 kbit/s). Its frames take part in arbitration, occupy the bus
 * and reach the adapters like any other; it acknowledges frames at its bit rate, and its own
 * are always acknowledged. framesPerSecond 0 removes it (the other arguments are then not
 * looked at). It belongs to the current adapter set and its process, and goes with
 * canalusbSimReset. 0; -1 without bus timing, or for a node, bit rate, flag, identifier
 * (11 bits, or 29 with CANAL_IDFLAG_EXTENDED), length or rate out of range. */
CANAL_API int CANAL_CALL canalusbSimSetPhantom(unsigned int node, unsigned int bitRate,
                                               unsigned int flags, unsigned int id,
                                               unsigned int length, unsigned int framesPerSecond);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* CANALUSB_CANALUSB_SIM_H */
