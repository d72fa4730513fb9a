// Opt-in diagnostic log: one line per event that explains an answer the application got
// (why an open failed, why a worker gave up, frames dropped). Off unless CANALUSB_DEBUG is
// set or an application installs a handler; when off, each site costs one load and branch.
#pragma once

#include <atomic>

namespace canalusb::diag {

enum class Level : int { Off = 0, Error = 1, Info = 2, Debug = 3 };

// The most detailed level that is written; Off when nothing is.
extern std::atomic<int> activeLevel;

inline bool enabled(Level level) {
  return static_cast<int>(level) <= activeLevel.load(std::memory_order_relaxed);
}

// Formats one line (printf syntax, no trailing newline) and hands it to the handler, or
// writes it to standard error. Never fails, never throws.
void write(Level level, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

} // namespace canalusb::diag

#define CANALUSB_LOG(level, ...)                                                                   \
  do {                                                                                             \
    if (::canalusb::diag::enabled(::canalusb::diag::Level::level)) [[unlikely]] {                  \
      ::canalusb::diag::write(::canalusb::diag::Level::level, __VA_ARGS__);                        \
    }                                                                                              \
  } while (0)
