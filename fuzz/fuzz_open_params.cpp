// Arbitrary bytes as the open-parameter string. Whatever the parser accepts must be a
// configuration the adapter can be given.
#include "channel/drv_params.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

using canalusb::BitTiming;
using canalusb::OpenParameters;

void require(bool condition) {
  if (!condition) {
    std::abort();
  }
}

size_t serialLength(const OpenParameters &p) {
  size_t n = 0;
  while (n < canalusb::SERIAL_TEXT_UNITS && p.serialText[n] != 0) {
    ++n;
  }
  return n;
}

void checkAccepted(const char *text, const OpenParameters &p) {
  require(std::strlen(text) <= canalusb::DRV_PARAMS_MAX_BYTES);
  require(p.deviceId >= INT16_MIN && p.deviceId <= INT16_MAX);
  require(serialLength(p) == canalusb::SERIAL_LENGTH);

  const BitTiming &t = p.timing;
  require(t.tseg1 >= 1 && t.tseg1 <= 16);
  require(t.tseg2 >= 1 && t.tseg2 <= 8);
  require(t.sjw >= 1 && t.sjw <= 4);
  require(t.prescaler <= 1024);

  if (p.bitrateKbps != 0) {
    BitTiming row;
    require(canalusb::bitTimingForRate(p.bitrateKbps, &row));
    require(row.tseg1 == t.tseg1 && row.tseg2 == t.tseg2 && row.sjw == t.sjw &&
            row.prescaler == t.prescaler);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The parser takes a zero-terminated string and libFuzzer's data is not one. The copy is
  // exactly one byte longer, so a read past the terminator is caught by ASan; a zero byte
  // inside the data ends the string early, as it would for any caller.
  const std::unique_ptr<char[]> text(new char[size + 1]);
  if (size != 0) {
    std::memcpy(text.get(), data, size);
  }
  text[size] = '\0';

  OpenParameters parsed;
  if (canalusb::parseOpenParameters(text.get(), &parsed)) {
    checkAccepted(text.get(), parsed);
  }
  return 0;
}
