/*
 * Writes a test's name, build label and figures to stdout as space-separated key=value pairs.
 */
#include "figures.h"

#include <cmath>
#include <cstdio>

#ifndef CANALUSB_RELIABILITY_BUILD
#define CANALUSB_RELIABILITY_BUILD "unknown"
#endif

namespace canalusb::reliability {

void reportFigures(const char *test, std::initializer_list<Figure> figures) {
  std::printf("RELIABILITY test=%s build=%s", test, CANALUSB_RELIABILITY_BUILD);
  for (const Figure &figure : figures) {
    // Whole values print as integers, so 3.0 gives 3 but 2.5 gives 2.500; the bound keeps infinity
    // from the cast.
    if (figure.value == std::floor(figure.value) && std::fabs(figure.value) < 1e15) {
      std::printf(" %s=%lld", figure.key, static_cast<long long>(figure.value));
    } else {
      std::printf(" %s=%.3f", figure.key, figure.value);
    }
  }
  std::printf("\n");
  std::fflush(stdout);
}

} // namespace canalusb::reliability
