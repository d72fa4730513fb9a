// The CAN bit timing the adapter is configured with.
#pragma once

#include <cstdint>

namespace canalusb {

struct BitTiming {
  uint8_t tseg1 = 0;
  uint8_t tseg2 = 0;
  uint8_t sjw = 0;
  uint16_t prescaler = 0;
};

} // namespace canalusb
