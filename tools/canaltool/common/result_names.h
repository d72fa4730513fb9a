// Names and meanings of the CANAL result codes, for messages.
#pragma once

#include <cstdint>
#include <string>

namespace canaltool {

// "CANAL_ERROR_FIFO_FULL", or "unknown result" for a code outside the table.
const char *resultName(int32_t code);
// A short meaning such as "transmit queue full".
const char *resultMeaning(int32_t code);
// "CANAL_ERROR_FIFO_FULL (9, transmit queue full)".
std::string describeResult(int32_t code);

} // namespace canaltool
