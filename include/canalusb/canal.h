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
#if defined(CANALUSB_BUILDING_LIBRARY)
#define CANAL_API __declspec(dllexport)
#else
#define CANAL_API
#endif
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

/* Result codes. */
#define CANAL_ERROR_SUCCESS 0        /* the operation completed */
#define CANAL_ERROR_FIFO_EMPTY 8     /* receive queue empty */
#define CANAL_ERROR_FIFO_FULL 9      /* transmit queue full */
#define CANAL_ERROR_GENERIC 12       /* generic failure */
#define CANAL_ERROR_HARDWARE 13      /* adapter not present */
#define CANAL_ERROR_NOT_SUPPORTED 17 /* not supported */
#define CANAL_ERROR_TIMEOUT 32       /* a blocking call timed out */
#define CANAL_ERROR_NOT_OPEN 33      /* channel not open */
#define CANAL_ERROR_PARAMETER 34     /* bad parameter */
#define CANAL_ERROR_MEMORY 35        /* no memory, or no such channel */
#define CANAL_ERROR_COMMUNICATION 37 /* the adapter did not confirm a request */

/* canalMsg.flags: the two bits that travel to and from the adapter. */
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

/* A handle names an open channel; 0 is a failed CanalOpen. */
typedef int32_t canalHandle;

/* One CAN message, 28 bytes. */
typedef struct structCanalMsg {
  uint32_t flags;     /* bit 0 extended id, bit 1 remote request */
  uint32_t obid;      /* not sent; 0 on receipt */
  uint32_t id;        /* CAN identifier (29 bits on receipt) */
  uint8_t sizeData;   /* number of data bytes */
  uint8_t data[8];    /* all eight are carried whatever sizeData says */
  uint8_t reserved[3];/* padding; 0 on receipt */
  uint32_t timestamp; /* the adapter's timestamp */
} canalMsg;

/* The adapter's status, 92 bytes. */
typedef struct structCanalStatus {
  uint32_t channel_status;
  uint32_t lasterrorcode;
  uint32_t lasterrorsubcode;
  char lasterrorstr[80];
} canalStatus;

/* The adapter's counters, 28 bytes. */
typedef struct structCanalStatistics {
  uint32_t cntReceiveFrames;
  uint32_t cntTransmitFrames;
  uint32_t cntReceiveData;
  uint32_t cntTransmitData;
  uint32_t cntOverruns;
  uint32_t cntBusWarnings;
  uint32_t cntBusOff;
} canalStatistics;

CANAL_API canalHandle CANAL_CALL CanalOpen(const char *pConfigStr, uint32_t flags);
CANAL_API int32_t CANAL_CALL CanalClose(canalHandle handle);
CANAL_API uint32_t CANAL_CALL CanalGetLevel(canalHandle handle);
CANAL_API int32_t CANAL_CALL CanalSend(canalHandle handle, const canalMsg *pCanalMsg);
CANAL_API int32_t CANAL_CALL CanalBlockingSend(canalHandle handle, const canalMsg *pCanalMsg,
                                               uint32_t timeout);
CANAL_API int32_t CANAL_CALL CanalReceive(canalHandle handle, canalMsg *pCanalMsg);
CANAL_API int32_t CANAL_CALL CanalBlockingReceive(canalHandle handle, canalMsg *pCanalMsg,
                                                  uint32_t timeout);
CANAL_API int32_t CANAL_CALL CanalDataAvailable(canalHandle handle);
CANAL_API int32_t CANAL_CALL CanalGetStatus(canalHandle handle, canalStatus *pCanalStatus);
CANAL_API int32_t CANAL_CALL CanalGetStatistics(canalHandle handle,
                                                canalStatistics *pCanalStatistics);
CANAL_API int32_t CANAL_CALL CanalSetFilter(canalHandle handle, uint32_t filter);
CANAL_API int32_t CANAL_CALL CanalSetMask(canalHandle handle, uint32_t mask);
CANAL_API int32_t CANAL_CALL CanalSetBaudrate(canalHandle handle, uint32_t baudrate);
CANAL_API uint32_t CANAL_CALL CanalGetVersion(void);
CANAL_API uint32_t CANAL_CALL CanalGetDllVersion(void);
CANAL_API const char *CANAL_CALL CanalGetVendorString(void);
CANAL_API int32_t CANAL_CALL CanalSetFilter11bit(canalHandle handle, int32_t type,
                                                 uint32_t first, uint32_t second);
CANAL_API int32_t CANAL_CALL CanalSetFilter29bit(canalHandle handle, int32_t type,
                                                 uint32_t first, uint32_t second);
CANAL_API int32_t CANAL_CALL CanalGetBootloaderVersion(canalHandle handle, uint32_t *pValue);
CANAL_API int32_t CANAL_CALL CanalGetHardwareVersion(canalHandle handle, uint32_t *pValue);
CANAL_API int32_t CANAL_CALL CanalGetFirmwareVersion(canalHandle handle, uint32_t *pValue);
CANAL_API int32_t CANAL_CALL CanalGetSerialNumber(canalHandle handle, uint32_t *pValue);
CANAL_API int32_t CANAL_CALL CanalGetVidPid(canalHandle handle, uint32_t *pValue);
CANAL_API int32_t CANAL_CALL CanalGetDeviceId(canalHandle handle, uint32_t *pValue);
CANAL_API int32_t CANAL_CALL CanalGetVendor(canalHandle handle, uint32_t size, char *pvendorBuf);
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
