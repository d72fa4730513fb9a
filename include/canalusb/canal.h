/*
 * canalusb: the CANAL (CAN Abstraction Layer) driver interface.
 *
 * Every record that crosses this interface uses fixed-width fields, so a
 * canalMsg is 28 bytes on every platform (Windows x64 and Linux x86_64 alike).
 * Multi-byte fields are in the machine's byte order.
 */
#ifndef CANALUSB_CANAL_H
#define CANALUSB_CANAL_H

#include <stddef.h>
#include <stdint.h>

#include "canalusb/version.h"

#if defined(_WIN32)
#define CANAL_CALL __stdcall
/* Each DLL's .def file names its exports at fixed ordinals, and only those. */
#define CANAL_API
#else
#define CANAL_CALL
#if defined(CANALUSB_BUILDING_LIBRARY)
#define CANAL_API __attribute__((visibility("default")))
#else
#define CANAL_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Result codes. Each function below lists the codes it can answer in the order in which it
 * tests for them: the first test that fails decides the result.
 */
#define CANAL_ERROR_SUCCESS 0        /* the operation completed */
#define CANAL_ERROR_FIFO_EMPTY 8     /* no received message is waiting */
#define CANAL_ERROR_FIFO_FULL 9      /* the transmit queue holds 500000 messages */
#define CANAL_ERROR_GENERIC 12       /* CanalSetFilter, CanalSetMask: not open or adapter gone */
#define CANAL_ERROR_HARDWARE 13      /* the adapter is gone */
#define CANAL_ERROR_NOT_SUPPORTED 17 /* CanalSetBaudrate, always */
#define CANAL_ERROR_TIMEOUT 32       /* a blocking call's wait ran out */
#define CANAL_ERROR_NOT_OPEN 33      /* the channel is not open, or was closed meanwhile */
#define CANAL_ERROR_PARAMETER 34     /* a null pointer, or a vendor buffer size of 0 */
#define CANAL_ERROR_MEMORY 35        /* the handle names no channel, or no memory */
#define CANAL_ERROR_COMMUNICATION 37 /* a request to the adapter failed or was refused */

/* canalMsg.flags: the two bits that travel to the adapter. */
#define CANAL_IDFLAG_STANDARD 0x00000000u
#define CANAL_IDFLAG_EXTENDED 0x00000001u
#define CANAL_IDFLAG_RTR 0x00000002u

/* Filter types of CanalSetFilter11bit and CanalSetFilter29bit. */
#define CANAL_FILTER_TYPE_0 0
#define CANAL_FILTER_TYPE_1 1
#define CANAL_FILTER_TYPE_2 2

/* The interface level, interface version and library version reported. */
#define CANAL_LEVEL_STANDARD 1u
#define CANAL_INTERFACE_VERSION 0x000E0001u
#define CANAL_DLL_VERSION 0x00010001u

/*
 * A handle names one open channel. CanalOpen issues the lowest free one of 1681 to 1808
 * (128 channels per process) and answers 0 when it fails. A handle that CanalClose has
 * freed is issued again by a later CanalOpen. Every function that takes a handle answers
 * 35 for one that names no channel (0, a number out of range, or a closed handle) and then
 * touches nothing, unless its comment says otherwise.
 *
 * Threads. Every function may be called from any thread, and calls on one handle may run
 * on several threads at once; requests to one adapter take turns.
 *
 * Closing. Calls already inside the handle when CanalClose starts are let finish: a thread
 * waiting in CanalBlockingReceive or CanalBlockingSend wakes and answers 33, a request to
 * the adapter in progress completes and later ones answer 37 or 33, and CanalClose returns
 * once all of them have left. Calls that reach the handle after CanalClose has started
 * answer 35. But once CanalClose has returned, the handle must not be used: a later
 * CanalOpen may hand the same number to another channel. So CanalClose must not race with
 * another thread's call that could reach the handle after CanalClose returns.
 *
 * Waiting. CanalBlockingReceive waits up to its time-out, without limit for 0xFFFFFFFF;
 * CanalBlockingSend waits for room at most 500 ms, whatever its time-out. CanalOpen takes
 * at least 100 ms, CanalClose 100 ms and up to about 500 ms more. A call that asks the
 * adapter waits for its USB round trip: a request and its result read-back, each limited by
 * the USB stack's control time-out (5 s) when the adapter does not answer. The other calls
 * wait for nothing but a short internal lock.
 *
 * A lost adapter. Once the adapter is unplugged the channel's calls answer 13 (the typed
 * filters 33, CanalSetFilter and CanalSetMask 12) and CanalDataAvailable answers 0, until
 * the handle is closed: close it and open a new one.
 */
typedef int32_t canalHandle;

/*
 * One CAN message, 28 bytes. CanalSend and CanalBlockingSend copy all 28 bytes;
 * CanalReceive and CanalBlockingReceive fill all 28.
 */
typedef struct structCanalMsg {
  /* Sent: bits 0 (CANAL_IDFLAG_EXTENDED) and 1 (CANAL_IDFLAG_RTR), the rest is not sent.
   * Received: the frame's 8-bit flags byte; bits 2 to 7 are the adapter's. */
  uint32_t flags;
  uint32_t obid;       /* not sent; 0 on receipt */
  uint32_t id;         /* CAN identifier: all 32 bits are sent; 29 bits on receipt */
  uint8_t sizeData;    /* number of data bytes, sent and received as is (not limited to 8) */
  uint8_t data[8];     /* all eight are carried whatever sizeData says */
  uint8_t reserved[3]; /* padding; not sent, 0 on receipt */
  uint32_t timestamp;  /* sent to the adapter as is; on receipt the adapter's timestamp */
} canalMsg;

/* The adapter's status, 92 bytes. */
typedef struct structCanalStatus {
  uint32_t channel_status;   /* the adapter's 32-bit status word */
  uint32_t lasterrorcode;    /* 0 */
  uint32_t lasterrorsubcode; /* 0 */
  char lasterrorstr[80];     /* 80 zero bytes */
} canalStatus;

/*
 * The adapter's counters, 28 bytes, all seven read from the adapter; the library keeps no
 * counters of its own.
 */
typedef struct structCanalStatistics {
  uint32_t cntReceiveFrames;
  uint32_t cntTransmitFrames;
  uint32_t cntReceiveData;
  uint32_t cntTransmitData;
  uint32_t cntOverruns;
  uint32_t cntBusWarnings;
  uint32_t cntBusOff;
} canalStatistics;

/*
 * CanalOpen: opens a channel to the adapter that pConfigStr names, configures its bit
 * timing and starts its CAN interface.
 *   pConfigStr  zero-terminated UTF-8, at most 100 bytes, white space ignored:
 *               "DEVICEID;SERIAL;KBITS" or "DEVICEID;SERIAL;0;TSEG1;TSEG2;SJW;PRESCALER".
 *               DEVICEID must equal the id the adapter reports; SERIAL is the adapter's
 *               8-character serial text ("00000000" or "ED000200": the first adapter
 *               found); KBITS is 10, 20, 50, 100, 125, 250, 500 or 1000; with 0, tseg1
 *               1-16, tseg2 1-8, sjw 1-4 and prescaler 0-1024 follow.
 *   flags       passed to the adapter unchanged with the bit timing.
 * Returns the new handle, or 0 when: all 128 handles are in use (tested first); the
 * string is NULL or rejected; no present adapter matches SERIAL, or it cannot be opened
 * (for instance because another channel has it open); its device id cannot be read or
 * differs; the adapter refuses the configuration or the start; memory or threads run out.
 * A failed open leaves nothing behind. Frames that the adapter delivers before it is
 * configured are discarded.
 * Until CanalOpen returns, its handle names no channel: calls on it answer 35.
 */
CANAL_API canalHandle CANAL_CALL CanalOpen(const char *pConfigStr, uint32_t flags);

/*
 * CanalClose: stops and deconfigures the adapter, ends the channel's threads, releases the
 * adapter, frees every message still queued (received unread, sent unsent) and frees the
 * handle. See "Closing" above for calls on other threads.
 * Returns 35 when the handle names no channel (a second CanalClose, also one made at the
 * same time); otherwise 0, also when the adapter is gone.
 */
CANAL_API int32_t CANAL_CALL CanalClose(canalHandle handle);

/* CanalGetLevel: CANAL_LEVEL_STANDARD (1) for any handle; the handle is not looked up. */
CANAL_API uint32_t CANAL_CALL CanalGetLevel(canalHandle handle);

/*
 * CanalSend: queues one message for transmission and returns without waiting for it to
 * leave. Messages leave in the order in which they were queued, up to three per USB packet.
 *   pCanalMsg  the message; its 28 bytes are copied, the pointer is not kept.
 * Returns 35 no channel; 34 pCanalMsg is NULL; 33 not open; 13 adapter gone; 9 the transmit
 * queue already holds 500000 messages (threads sending at the same moment may each add one
 * more); 35 no memory; 0 queued.
 */
CANAL_API int32_t CANAL_CALL CanalSend(canalHandle handle, const canalMsg *pCanalMsg);

/*
 * CanalBlockingSend: CanalSend that waits for room when the transmit queue is full.
 *   pCanalMsg  as for CanalSend.
 *   timeout    milliseconds to wait for room, capped at 500 (0xFFFFFFFF too). With room in
 *              the queue the call does not wait at all.
 * Returns 35 no channel; 34 pCanalMsg is NULL; 33 not open; 13 adapter gone; then, when the
 * queue is full: 32 no room came within the capped time-out; 33 or 13 the channel was closed
 * or lost during the wait; 9 the queue is full again by then. Then 35 no memory; 0 queued.
 */
CANAL_API int32_t CANAL_CALL CanalBlockingSend(canalHandle handle, const canalMsg *pCanalMsg,
                                               uint32_t timeout);

/*
 * CanalReceive: takes the oldest received message, without waiting. Received messages wait
 * in a queue of up to 500000; frames that arrive while it is full are dropped.
 *   pCanalMsg  filled with the message's 28 bytes; untouched unless the result is 0.
 * Returns 35 no channel; 34 pCanalMsg is NULL; 33 not open; 13 adapter gone; 8 no message
 * waiting (also when another thread took the last one first); 13 the channel's receive
 * thread has stopped; 0 delivered.
 */
CANAL_API int32_t CANAL_CALL CanalReceive(canalHandle handle, canalMsg *pCanalMsg);

/*
 * CanalBlockingReceive: takes the oldest received message, waiting for one when none is
 * queued. A queued message is delivered at once, whatever the time-out.
 *   pCanalMsg  as for CanalReceive.
 *   timeout    milliseconds to wait; 0 does not wait; 0xFFFFFFFF waits without limit.
 * Returns 35 no channel; 34 pCanalMsg is NULL; 33 not open; 13 adapter gone, or its
 * receive thread stopped; then, when the queue is empty, the wait ends with 33 another
 * thread closed the channel; 13 the adapter went away; 32 the time-out ran out; 8 woken,
 * but another thread took the message. Otherwise 0 delivered.
 */
CANAL_API int32_t CANAL_CALL CanalBlockingReceive(canalHandle handle, canalMsg *pCanalMsg,
                                                  uint32_t timeout);

/*
 * CanalDataAvailable: the number of received messages waiting; 0 when the channel is not
 * open or its adapter is gone (even with messages queued). A handle that names no channel
 * gives 35, which cannot be told apart from 35 messages.
 */
CANAL_API int32_t CANAL_CALL CanalDataAvailable(canalHandle handle);

/*
 * CanalGetStatus: asks the adapter for its status.
 *   pCanalStatus  filled whole (see canalStatus); untouched unless the result is 0.
 * Returns 35 no channel; 34 pCanalStatus is NULL; 33 not open; 13 adapter gone; 37 the
 * request failed; 0 filled.
 */
CANAL_API int32_t CANAL_CALL CanalGetStatus(canalHandle handle, canalStatus *pCanalStatus);

/*
 * CanalGetStatistics: asks the adapter for its counters. Unlike the other queries it tests
 * the channel before the pointer.
 *   pCanalStatistics  filled whole; untouched unless the result is 0.
 * Returns 35 no channel; 33 not open; 13 adapter gone; 34 pCanalStatistics is NULL; 37 the
 * request failed; 0 filled.
 */
CANAL_API int32_t CANAL_CALL CanalGetStatistics(canalHandle handle,
                                                canalStatistics *pCanalStatistics);

/*
 * CanalSetFilter, CanalSetMask: accepted for compatibility; the value is not used and
 * nothing is sent to the adapter (CanalSetFilter11bit and CanalSetFilter29bit set the
 * adapter's filters).
 * Returns 35 no channel; 12 not open or adapter gone; 0 otherwise.
 */
CANAL_API int32_t CANAL_CALL CanalSetFilter(canalHandle handle, uint32_t filter);
CANAL_API int32_t CANAL_CALL CanalSetMask(canalHandle handle, uint32_t mask);

/*
 * CanalSetBaudrate: 17 always; the bit rate comes from the open string. The handle is not
 * looked up, so it never answers 35.
 */
CANAL_API int32_t CANAL_CALL CanalSetBaudrate(canalHandle handle, uint32_t baudrate);

/* CanalGetVersion: CANAL_INTERFACE_VERSION (0x000E0001). */
CANAL_API uint32_t CANAL_CALL CanalGetVersion(void);

/* CanalGetDllVersion: CANAL_DLL_VERSION (0x00010001). */
CANAL_API uint32_t CANAL_CALL CanalGetDllVersion(void);

/*
 * CanalGetVendorString: describes the channel in the table's first slot, handle 1681 (the
 * first one opened), whatever handles the caller holds, as "HW;FW;VENDOR": the hardware
 * and firmware versions, each as bits 31-24, 23-16 and 15-8 in decimal joined by dots,
 * and the adapter's vendor text (at most 31 characters). A request that fails shows as
 * 0.0.0, or as an empty vendor text; this also happens when the adapter is gone.
 * Returns NULL when no open channel holds handle 1681 (even while channels with other
 * handles are open, and while handle 1681's CanalOpen is still running); otherwise the
 * text, empty if that channel was closed meanwhile. The text is in a buffer of the calling
 * thread's own, valid until the same thread calls again.
 */
CANAL_API const char *CANAL_CALL CanalGetVendorString(void);

/*
 * CanalSetFilter11bit, CanalSetFilter29bit: set one of the adapter's acceptance filters
 * for 11-bit or 29-bit identifiers.
 *   type           CANAL_FILTER_TYPE_0, _1 or _2: which of the adapter's filters.
 *   first, second  sent to the adapter unchanged; their meaning is the adapter's.
 * Returns 35 no channel; 33 not open, or adapter gone (33 here, not 13); 37 type is not 0, 1
 * or 2 (nothing is sent), or the request failed; 0 set.
 */
CANAL_API int32_t CANAL_CALL CanalSetFilter11bit(canalHandle handle, int32_t type, uint32_t first,
                                                 uint32_t second);
CANAL_API int32_t CANAL_CALL CanalSetFilter29bit(canalHandle handle, int32_t type, uint32_t first,
                                                 uint32_t second);

/*
 * The value queries: each asks the adapter for one 32-bit value.
 *   pValue  receives the value; untouched unless the result is 0.
 * Each returns 35 no channel; 34 pValue is NULL; 33 not open; 13 adapter gone; 37 the
 * request failed; 0 stored.
 *
 * CanalGetBootloaderVersion, CanalGetHardwareVersion, CanalGetFirmwareVersion: a version,
 * shown by CanalGetVendorString as bits 31-24, 23-16 and 15-8.
 * CanalGetSerialNumber: the adapter's serial number.
 * CanalGetVidPid: the adapter's USB vendor and product id, as the adapter reports them.
 * CanalGetDeviceId: the adapter's device id, the one CanalOpen compares with DEVICEID.
 */
CANAL_API int32_t CANAL_CALL CanalGetBootloaderVersion(canalHandle handle, uint32_t *pValue);
CANAL_API int32_t CANAL_CALL CanalGetHardwareVersion(canalHandle handle, uint32_t *pValue);
CANAL_API int32_t CANAL_CALL CanalGetFirmwareVersion(canalHandle handle, uint32_t *pValue);
CANAL_API int32_t CANAL_CALL CanalGetSerialNumber(canalHandle handle, uint32_t *pValue);
CANAL_API int32_t CANAL_CALL CanalGetVidPid(canalHandle handle, uint32_t *pValue);
CANAL_API int32_t CANAL_CALL CanalGetDeviceId(canalHandle handle, uint32_t *pValue);

/*
 * CanalGetVendor: asks the adapter for its vendor text (at most 31 characters).
 *   size        the size of pvendorBuf in bytes.
 *   pvendorBuf  receives the zero-terminated text, cut to size - 1 characters when it does
 *               not fit; untouched unless the result is 0.
 * Returns 35 no channel; 34 pvendorBuf is NULL or size is 0 (even on a channel that is not
 * open); 33 not open; 13 adapter gone; 37 the request failed; 0 stored.
 */
CANAL_API int32_t CANAL_CALL CanalGetVendor(canalHandle handle, uint32_t size, char *pvendorBuf);

/*
 * CanalInterfaceStart, CanalInterfaceStop: start or stop the adapter's CAN interface
 * (CanalOpen has started it; messages already queued stay queued).
 * Returns 35 no channel; 33 not open; 13 adapter gone; 37 the adapter refused or the request
 * failed; 0 done.
 */
CANAL_API int32_t CANAL_CALL CanalInterfaceStart(canalHandle handle);
CANAL_API int32_t CANAL_CALL CanalInterfaceStop(canalHandle handle);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* The layout is part of the interface: check it wherever the header is used. */
#ifdef __cplusplus
#define CANALUSB_STATIC_ASSERT static_assert
#else
#define CANALUSB_STATIC_ASSERT _Static_assert
#endif
CANALUSB_STATIC_ASSERT(sizeof(canalMsg) == 28, "canalMsg must be 28 bytes");
CANALUSB_STATIC_ASSERT(offsetof(canalMsg, flags) == 0, "canalMsg.flags");
CANALUSB_STATIC_ASSERT(offsetof(canalMsg, obid) == 4, "canalMsg.obid");
CANALUSB_STATIC_ASSERT(offsetof(canalMsg, id) == 8, "canalMsg.id");
CANALUSB_STATIC_ASSERT(offsetof(canalMsg, sizeData) == 12, "canalMsg.sizeData");
CANALUSB_STATIC_ASSERT(offsetof(canalMsg, data) == 13, "canalMsg.data");
CANALUSB_STATIC_ASSERT(offsetof(canalMsg, reserved) == 21, "canalMsg padding");
CANALUSB_STATIC_ASSERT(offsetof(canalMsg, timestamp) == 24, "canalMsg.timestamp");
CANALUSB_STATIC_ASSERT(sizeof(canalStatus) == 92, "canalStatus must be 92 bytes");
CANALUSB_STATIC_ASSERT(offsetof(canalStatus, channel_status) == 0, "channel_status");
CANALUSB_STATIC_ASSERT(offsetof(canalStatus, lasterrorcode) == 4, "lasterrorcode");
CANALUSB_STATIC_ASSERT(offsetof(canalStatus, lasterrorsubcode) == 8, "lasterrorsubcode");
CANALUSB_STATIC_ASSERT(offsetof(canalStatus, lasterrorstr) == 12, "lasterrorstr");
CANALUSB_STATIC_ASSERT(sizeof(canalStatistics) == 28, "canalStatistics must be 28 bytes");
CANALUSB_STATIC_ASSERT(offsetof(canalStatistics, cntReceiveFrames) == 0, "cntReceiveFrames");
CANALUSB_STATIC_ASSERT(offsetof(canalStatistics, cntTransmitFrames) == 4, "cntTransmitFrames");
CANALUSB_STATIC_ASSERT(offsetof(canalStatistics, cntReceiveData) == 8, "cntReceiveData");
CANALUSB_STATIC_ASSERT(offsetof(canalStatistics, cntTransmitData) == 12, "cntTransmitData");
CANALUSB_STATIC_ASSERT(offsetof(canalStatistics, cntOverruns) == 16, "cntOverruns");
CANALUSB_STATIC_ASSERT(offsetof(canalStatistics, cntBusWarnings) == 20, "cntBusWarnings");
CANALUSB_STATIC_ASSERT(offsetof(canalStatistics, cntBusOff) == 24, "cntBusOff");
#undef CANALUSB_STATIC_ASSERT

#endif /* CANALUSB_CANAL_H */
