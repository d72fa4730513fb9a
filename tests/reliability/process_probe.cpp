#include "process_probe.h"

#include <cstdio>
#include <ctime>
#include <thread>

#include <dirent.h>
#include <unistd.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CANALUSB_SANITIZED_MEMORY 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CANALUSB_SANITIZED_MEMORY 1
#endif
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define CANALUSB_LEAK_CHECKER 1
#endif

namespace canalusb::reliability {
namespace {

int entriesOf(const char *directory) {
  DIR *dir = opendir(directory);
  if (dir == nullptr) {
    return -1;
  }
  int count = 0;
  while (const dirent *entry = readdir(dir)) {
    count += entry->d_name[0] != '.';
  }
  closedir(dir);
  return count;
}

} // namespace

int threadCount() {
  return entriesOf("/proc/self/task");
}

int openFileCount() {
  // The listing's own descriptor is among the entries; it is there every time.
  return entriesOf("/proc/self/fd");
}

int64_t residentBytes() {
  std::FILE *file = std::fopen("/proc/self/statm", "r");
  if (file == nullptr) {
    return -1;
  }
  long long size = 0;
  long long resident = -1;
  const int read = std::fscanf(file, "%lld %lld", &size, &resident);
  std::fclose(file);
  return read == 2 ? resident * sysconf(_SC_PAGESIZE) : -1;
}

double processCpuSeconds() {
  timespec now{};
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now) != 0) {
    return 0.0;
  }
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

ProcessSnapshot snapshot() {
  // A runtime that starts a helper thread along with the process's first thread (TSan does)
  // has done so before the first snapshot counts threads.
  static const bool settled = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)settled;
  return {threadCount(), openFileCount(), residentBytes()};
}

bool residentMemoryIsMeaningful() {
#if defined(CANALUSB_SANITIZED_MEMORY)
  return false;
#else
  return true;
#endif
}

bool leakCheckFindsLeaks() {
#if defined(CANALUSB_LEAK_CHECKER)
  return __lsan_do_recoverable_leak_check() != 0;
#else
  return false;
#endif
}

} // namespace canalusb::reliability
