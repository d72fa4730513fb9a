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

#ifdef __cplusplus
}
#endif
