/*
 * Reads running totals of CPU time and context switches from the operating system; a cost is the
 * difference between two readings.
 */
#include "cpu_time.h"

#include <ctime>

#include <sys/resource.h>

namespace canalusb::bench {
namespace {

double secondsOf(clockid_t clock) {
  timespec now{};
  if (clock_gettime(clock, &now) != 0) {
    // A clock that cannot be read counts as zero, without any error to the caller.
    return 0.0;
  }
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

} // namespace

double processCpuSeconds() {
  return secondsOf(CLOCK_PROCESS_CPUTIME_ID);
}

double threadCpuSeconds() {
  return secondsOf(CLOCK_THREAD_CPUTIME_ID);
}

unsigned long long processContextSwitches() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) {
    return 0;
  }
  return static_cast<unsigned long long>(usage.ru_nvcsw) +
         static_cast<unsigned long long>(usage.ru_nivcsw);
}

} // namespace canalusb::bench
