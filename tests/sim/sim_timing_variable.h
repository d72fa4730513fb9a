// Sets CANALUSB_SIM_TIMING for the adapter sets made after it (null: unset).
#pragma once

#include <cstdlib>

namespace canalusb::sim::testing {

inline void setSimTimingVariable(const char *value) {
#if defined(_WIN32)
  _putenv_s("CANALUSB_SIM_TIMING", value == nullptr ? "" : value);
#else
  if (value == nullptr) {
    unsetenv("CANALUSB_SIM_TIMING");
  } else {
    setenv("CANALUSB_SIM_TIMING", value, 1);
  }
#endif
}

} // namespace canalusb::sim::testing
