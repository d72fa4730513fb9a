// Placeholder implementation: writes to standard error when CANALUSB_DEBUG is set.
#include "platform/diag_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace canalusb::diag {
namespace {

int levelFromEnvironment() {
  const char *value = std::getenv("CANALUSB_DEBUG");
  if (value == nullptr || *value == '\0') {
    return 0;
  }
  return std::atoi(value);
}

} // namespace

std::atomic<int> activeLevel{levelFromEnvironment()};

void write(Level, const char *format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  std::fprintf(stderr, "canalusb: %s\n", line);
}

} // namespace canalusb::diag
