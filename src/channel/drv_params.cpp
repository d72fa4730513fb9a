// Parses the open-parameter string into the device id, serial text and bit timing.
#include "channel/drv_params.h"

#include "platform/utf16_text.h"

#include <cstddef>

namespace canalusb {
namespace {

constexpr char16_t FIELD_SEPARATOR = u';';

constexpr uint8_t TSEG1_MIN = 1;
constexpr uint8_t TSEG1_MAX = 16;
constexpr uint8_t TSEG2_MIN = 1;
constexpr uint8_t TSEG2_MAX = 8;
constexpr uint8_t SJW_MIN = 1;
constexpr uint8_t SJW_MAX = 4;
constexpr uint16_t PRESCALER_MAX = 1024;

struct RateRow {
  uint16_t bitrateKbps;
  BitTiming timing;
};

// 50 MHz / (prescaler * (1 + tseg1 + tseg2)): 20 quanta per bit up to 500 kbit/s, 10 at 1000.
constexpr RateRow RATE_TABLE[] = {
    {10, {14, 5, 4, 250}}, {20, {14, 5, 4, 125}}, {50, {14, 5, 4, 50}}, {100, {14, 5, 4, 25}},
    {125, {14, 5, 4, 20}}, {250, {14, 5, 4, 10}}, {500, {14, 5, 4, 5}}, {1000, {7, 2, 2, 5}},
};

// Length of text, but stops counting once it exceeds the limit, so an overlong string is not
// scanned to its end.
size_t boundedLength(const char *text, size_t limit) {
  size_t n = 0;
  while (n <= limit && text[n] != '\0') {
    ++n;
  }
  return n;
}

// Numbers are read as 32-bit values and narrowed by keeping their low bits.
uint16_t readLow16(const char16_t *token) {
  return static_cast<uint16_t>(text::readDecimal(token));
}
uint8_t readLow8(const char16_t *token) {
  return static_cast<uint8_t>(text::readDecimal(token));
}

bool isValid(const BitTiming &t) {
  if (t.tseg1 < TSEG1_MIN || t.tseg1 > TSEG1_MAX) {
    return false;
  }
  if (t.tseg2 < TSEG2_MIN || t.tseg2 > TSEG2_MAX) {
    return false;
  }
  if (t.sjw < SJW_MIN || t.sjw > SJW_MAX) {
    return false;
  }
  return t.prescaler <= PRESCALER_MAX; // 0 is passed to the adapter as it is
}

} // namespace

bool bitTimingForRate(uint16_t bitrateKbps, BitTiming *out) {
  for (const RateRow &row : RATE_TABLE) {
    if (row.bitrateKbps == bitrateKbps) {
      if (out != nullptr) {
        *out = row.timing;
      }
      return true;
    }
  }
  return false;
}

bool parseOpenParameters(const char *text, OpenParameters *out) {
  if (text == nullptr || out == nullptr) {
    return false;
  }
  const size_t byteLength = boundedLength(text, DRV_PARAMS_MAX_BYTES);
  if (byteLength > DRV_PARAMS_MAX_BYTES) {
    return false;
  }

  // 100 bytes give at most 101 units with the terminator, so nothing is ever cut here.
  char16_t szDrvParams[DRV_PARAMS_BUFFER_UNITS];
  text::utf8ToUtf16(text, byteLength, szDrvParams, DRV_PARAMS_BUFFER_UNITS);
  text::stripWhiteSpace(szDrvParams);

  char16_t *context = nullptr;
  const char16_t *token = text::tokenize(szDrvParams, FIELD_SEPARATOR, &context);
  if (token == nullptr) {
    return false;
  }
  out->deviceId = static_cast<int16_t>(readLow16(token));

  token = text::tokenize(nullptr, FIELD_SEPARATOR, &context);
  if (token == nullptr || text::length(token) != SERIAL_LENGTH) {
    return false;
  }
  text::copyBounded(out->serialText, SERIAL_TEXT_UNITS, token);

  token = text::tokenize(nullptr, FIELD_SEPARATOR, &context);
  if (token == nullptr) {
    return false;
  }
  out->bitrateKbps = readLow16(token);

  if (out->bitrateKbps != 0) {
    if (!bitTimingForRate(out->bitrateKbps, &out->timing)) {
      return false;
    }
  } else {
    // Explicit timing: tseg1, tseg2, sjw and prescaler, taken in turn; a missing one rejects.
    uint8_t *const segments[] = {&out->timing.tseg1, &out->timing.tseg2, &out->timing.sjw};
    for (uint8_t *segment : segments) {
      token = text::tokenize(nullptr, FIELD_SEPARATOR, &context);
      if (token == nullptr) {
        return false;
      }
      *segment = readLow8(token);
    }
    token = text::tokenize(nullptr, FIELD_SEPARATOR, &context);
    if (token == nullptr) {
      return false;
    }
    out->timing.prescaler = readLow16(token);
  }
  return isValid(out->timing);
}

} // namespace canalusb
