// CPU time consumed so far, the measure behind every cost figure.
#pragma once

namespace canalusb::bench {

// All threads of this process, in seconds.
double processCpuSeconds();
// The calling thread, in seconds.
double threadCpuSeconds();
// Context switches of this process so far, voluntary (a wait) and involuntary: each wake-up
// of a waiting thread costs one, and they are what a paced load mostly pays for.
unsigned long long processContextSwitches();

} // namespace canalusb::bench
