// libcanalusb-list (canalusb-list.dll on Windows): the adapters the native driver would find,
// listed without opening a channel to any of them. The driver's own listing, built as a
// library of its own, so that the driver keeps exactly its CANAL exports.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Writes the interface paths of the adapters present, in bus and port order, each ended by
// '\n', as a zero-terminated text into buffer (capacity bytes). Returns the length of the
// whole text without the terminator; when that is capacity or more, nothing is written and
// the caller asks again with a larger buffer. -1 when the adapters cannot be listed.
// The path's third '#'-separated piece is the serial an open-parameter string names.
int32_t canalusbListAdapters(char *buffer, uint32_t capacity);

// The device id of the adapter whose serial is `serial` (the 8 characters an open-parameter
// string names), into *deviceId: what an open string's first field must be. The adapter is
// asked as the driver's open asks it first: its device file and interface are opened, the
// get-device-id request (0x17) and its result read-back (0x20) are sent, and it is closed
// again; nothing else reaches it and its CAN interface is left as it was.
// 0; -1 when no adapter with the serial is present (or the arguments are null), -2 when it
// cannot be opened (in use by another program, or no permission: the driver's log says which),
// -3 when it does not answer the request.
int32_t canalusbGetAdapterDeviceId(const char *serial, int32_t *deviceId);

#ifdef __cplusplus
}
#endif
