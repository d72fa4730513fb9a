// What this machine charges for the driver's one unavoidable act, waking a waiting thread,
// measured without the driver: the figures are read against these.
#pragma once

#include <cstdint>
#include <vector>

namespace canalusb::bench {

// CPU time per wake-up, in microseconds: two threads hand a turn back and forth through a
// mutex and condition variable.
double wakeupCpuMicros(uint32_t handoffs);

// The process's CPU, as a percentage of one core, of the wake-ups that one channel's traffic
// needs at each tick, made by bare threads: two pacing threads tick like those of the CPU
// figure; at each tick one wakes a thread that wakes another (an arriving packet: receive
// worker, then application) and the other wakes a third (a send: transmit worker). Every
// wait has a 500 ms time-out, as the driver's do. The pacing's own cost is included.
double pacedWakeupsCpuPercent(double seconds, double tickSeconds);

// Latencies in nanoseconds, sorted, of a two-hop relay through condition variables (a
// pacing thread wakes a thread that wakes another), paced like the latency figure: the
// floor under any path from an adapter through a worker to a waiting application.
std::vector<uint64_t> relayLatenciesNanos(uint64_t frames, double rate);

} // namespace canalusb::bench
