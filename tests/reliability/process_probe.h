// What a process holds right now: threads, open files, resident memory, CPU time. The
// reliability tests compare these before and after a load to find what was left behind.
#pragma once

#include <cstdint>

namespace canalusb::reliability {

struct ProcessSnapshot {
  int threads;
  int openFiles;
  int64_t residentBytes;
};

int threadCount();
int openFileCount();
int64_t residentBytes();
double processCpuSeconds();
// All three at once; the baseline to compare a later snapshot with.
ProcessSnapshot snapshot();

// Under ASan or TSan freed memory is held back and shadow memory grows, so resident memory
// says nothing about leaks there; the leak checker does.
bool residentMemoryIsMeaningful();
// Runs the leak checker now when the build has one; true when it found a leak.
bool leakCheckFindsLeaks();

} // namespace canalusb::reliability
