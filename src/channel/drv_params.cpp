// Parses the open-parameter string into the device id, serial text and bit timing.
#include "channel/drv_params.h"

#include "platform/diag_log.h"
#include "platform/utf16_text.h"

#include <cstddef>
#include <cstring>
#include <iterator>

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

// Every refusal is logged with the field and the rule it broke, and a note when the text
// was not valid UTF-8 (NOTE is "" or that note).
#define LOG_REFUSAL(note, format, ...)                                                             \
  CANALUSB_LOG(Error, "open string refused: " format "%s" __VA_OPT__(, ) __VA_ARGS__, note)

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

struct TimingRule {
  const char *name;
  uint32_t min;
  uint32_t max;
};

// Fields 4 to 7 of the string, checked in this order; a prescaler of 0 is passed to the
// adapter as it is.
constexpr TimingRule TIMING_RULES[] = {
    {"tseg1", TSEG1_MIN, TSEG1_MAX},
    {"tseg2", TSEG2_MIN, TSEG2_MAX},
    {"sjw", SJW_MIN, SJW_MAX},
    {"prescaler", 0, PRESCALER_MAX},
};
constexpr size_t TIMING_FIELDS = std::size(TIMING_RULES);
constexpr unsigned FIRST_TIMING_FIELD = 4;

uint32_t timingValue(const BitTiming &t, size_t rule) {
  const uint32_t values[TIMING_FIELDS] = {t.tseg1, t.tseg2, t.sjw, t.prescaler};
  return values[rule];
}

// The first rule that the timing breaks; TIMING_FIELDS when it keeps them all.
size_t firstBrokenRule(const BitTiming &t) {
  for (size_t rule = 0; rule < TIMING_FIELDS; ++rule) {
    const uint32_t value = timingValue(t, rule);
    if (value < TIMING_RULES[rule].min || value > TIMING_RULES[rule].max) {
      return rule;
    }
  }
  return TIMING_FIELDS;
}

// Malformed UTF-8 is read leniently as U+FFFD; the log says so, as it may explain a refusal
// or a serial that no adapter carries. The text is malformed when the conversion holds more
// replacement characters than the text spelt out itself.
bool isMalformedUtf8(const char *text, size_t bytes, const char16_t *units, size_t unitCount) {
  constexpr char ENCODED_REPLACEMENT[] = "\xEF\xBF\xBD";
  size_t spelt = 0;
  for (size_t i = 0; i + 3 <= bytes; ++i) {
    spelt += std::memcmp(text + i, ENCODED_REPLACEMENT, 3) == 0 ? 1 : 0;
  }
  size_t converted = 0;
  for (size_t i = 0; i < unitCount; ++i) {
    converted += units[i] == text::REPLACEMENT_CHARACTER ? 1 : 0;
  }
  return converted > spelt;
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
  if (out == nullptr) {
    return false;
  }
  if (text == nullptr) {
    CANALUSB_LOG(Error, "open string refused: none was given (null)");
    return false;
  }
  const size_t byteLength = boundedLength(text, DRV_PARAMS_MAX_BYTES);
  if (byteLength > DRV_PARAMS_MAX_BYTES) {
    CANALUSB_LOG(Error, "open string refused: longer than %u bytes",
                 unsigned{DRV_PARAMS_MAX_BYTES});
    return false;
  }

  // 100 bytes give at most 101 units with the terminator, so nothing is ever cut here.
  char16_t drvParams[DRV_PARAMS_BUFFER_UNITS];
  const size_t units = text::utf8ToUtf16(text, byteLength, drvParams, DRV_PARAMS_BUFFER_UNITS);
  const char *const note =
      diag::enabled(diag::Level::Error) && isMalformedUtf8(text, byteLength, drvParams, units)
          ? " (the text is not valid UTF-8: malformed bytes read as U+FFFD)"
          : "";
  text::stripWhiteSpace(drvParams);

  char16_t *context = nullptr;
  const char16_t *token = text::tokenize(drvParams, FIELD_SEPARATOR, &context);
  if (token == nullptr) {
    LOG_REFUSAL(note, "field 1 (device id) is missing");
    return false;
  }
  out->deviceId = static_cast<int16_t>(readLow16(token));

  token = text::tokenize(nullptr, FIELD_SEPARATOR, &context);
  if (token == nullptr) {
    LOG_REFUSAL(note, "field 2 (serial) is missing");
    return false;
  }
  if (text::length(token) != SERIAL_LENGTH) {
    LOG_REFUSAL(note, "field 2 (serial) '%s' is %u characters long, not %u",
                diag::printable(token).text, static_cast<unsigned>(text::length(token)),
                unsigned{SERIAL_LENGTH});
    return false;
  }
  text::copyBounded(out->serialText, SERIAL_TEXT_UNITS, token);

  token = text::tokenize(nullptr, FIELD_SEPARATOR, &context);
  if (token == nullptr) {
    LOG_REFUSAL(note, "field 3 (bit rate) is missing");
    return false;
  }
  out->bitrateKbps = readLow16(token);

  // The tokens of fields 4 to 7, kept to name them when the timing is refused.
  const char16_t *timingTokens[TIMING_FIELDS] = {};
  if (out->bitrateKbps != 0) {
    if (!bitTimingForRate(out->bitrateKbps, &out->timing)) {
      LOG_REFUSAL(note,
                  "field 3 (bit rate) '%s' reads as %u kbit/s, not one of 10, 20, 50, 100, 125, "
                  "250, 500, 1000 (or 0 for explicit timing)",
                  diag::printable(token).text, unsigned{out->bitrateKbps});
      return false;
    }
  } else {
    // Explicit timing: tseg1, tseg2, sjw and prescaler, taken in turn; a missing one rejects.
    for (size_t field = 0; field < TIMING_FIELDS; ++field) {
      token = text::tokenize(nullptr, FIELD_SEPARATOR, &context);
      if (token == nullptr) {
        LOG_REFUSAL(note, "field %u (%s) is missing: bit rate 0 needs TSEG1;TSEG2;SJW;PRESCALER",
                    FIRST_TIMING_FIELD + static_cast<unsigned>(field), TIMING_RULES[field].name);
        return false;
      }
      timingTokens[field] = token;
    }
    out->timing.tseg1 = readLow8(timingTokens[0]);
    out->timing.tseg2 = readLow8(timingTokens[1]);
    out->timing.sjw = readLow8(timingTokens[2]);
    out->timing.prescaler = readLow16(timingTokens[3]);
  }
  const size_t broken = firstBrokenRule(out->timing);
  if (broken != TIMING_FIELDS) {
    const TimingRule &rule = TIMING_RULES[broken];
    LOG_REFUSAL(note, "field %u (%s) '%s' reads as %u, out of range %u to %u",
                FIRST_TIMING_FIELD + static_cast<unsigned>(broken), rule.name,
                diag::printable(timingTokens[broken]).text, timingValue(out->timing, broken),
                rule.min, rule.max);
    return false;
  }
  return true;
}

} // namespace canalusb
