// Pieces every fuzz harness over the channel needs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "usb/usb_platform.h"

// Names the broken expectation, then ends the run for libFuzzer to keep the input.
#define REQUIRE(condition)                                                                         \
  do {                                                                                             \
    if (!(condition)) {                                                                            \
      std::fprintf(stderr, "%s:%d: expected %s\n", __FILE__, __LINE__, #condition);                \
      std::abort();                                                                                \
    }                                                                                              \
  } while (false)

namespace fuzz_support {

// The one interface handle the harnesses' platforms hand out.
inline canalusb::InterfaceHandle interfaceHandle() {
  static int anchor;
  return &anchor;
}

// Worked out here rather than taken from the code under test.
inline uint32_t bigEndian32(const uint8_t *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

} // namespace fuzz_support
