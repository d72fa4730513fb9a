/*
 * Turns CANAL result codes into text from one constant table. The name and meaning lookups both go
 * through find() and replace a miss with a fixed text, so callers never receive null;
 * describeResult joins the two.
 */
#include "common/result_names.h"

#include "canalusb/canal.h"

namespace canaltool {
namespace {

struct ResultEntry {
  int32_t code;
  const char *name;
  const char *meaning;
};

// Searched from the top by code, so the order of entries carries no meaning, but a repeated code
// would show only its first entry.
constexpr ResultEntry RESULTS[] = {
    {CANAL_ERROR_SUCCESS, "CANAL_ERROR_SUCCESS", "success"},
    {CANAL_ERROR_FIFO_EMPTY, "CANAL_ERROR_FIFO_EMPTY", "receive queue empty"},
    {CANAL_ERROR_FIFO_FULL, "CANAL_ERROR_FIFO_FULL", "transmit queue full"},
    {CANAL_ERROR_GENERIC, "CANAL_ERROR_GENERIC", "generic failure"},
    {CANAL_ERROR_HARDWARE, "CANAL_ERROR_HARDWARE", "adapter not present"},
    {CANAL_ERROR_NOT_SUPPORTED, "CANAL_ERROR_NOT_SUPPORTED", "not supported"},
    {CANAL_ERROR_TIMEOUT, "CANAL_ERROR_TIMEOUT", "time-out"},
    {CANAL_ERROR_NOT_OPEN, "CANAL_ERROR_NOT_OPEN", "channel not open"},
    {CANAL_ERROR_PARAMETER, "CANAL_ERROR_PARAMETER", "bad parameter"},
    {CANAL_ERROR_MEMORY, "CANAL_ERROR_MEMORY", "no memory, or no such channel"},
    {CANAL_ERROR_COMMUNICATION, "CANAL_ERROR_COMMUNICATION",
     "the adapter did not confirm the request"},
};

// Returns null for a code outside the table; otherwise the pointer stays valid, because the table
// is static.
const ResultEntry *find(int32_t code) {
  for (const ResultEntry &entry : RESULTS) {
    if (entry.code == code) {
      return &entry;
    }
  }
  return nullptr;
}

} // namespace

const char *resultName(int32_t code) {
  const ResultEntry *entry = find(code);
  return entry != nullptr ? entry->name : "unknown result";
}

const char *resultMeaning(int32_t code) {
  const ResultEntry *entry = find(code);
  return entry != nullptr ? entry->meaning : "not a CANAL result code";
}

// An unlisted code n reads "unknown result (n, not a CANAL result code)", so the number is kept.
std::string describeResult(int32_t code) {
  return std::string(resultName(code)) + " (" + std::to_string(code) + ", " + resultMeaning(code) +
         ")";
}

} // namespace canaltool
