// Traffic at a fixed rate on open channels, and what it costs in CPU time.
//
// Each channel is alone on its bus. At each tick a pacing thread that stands in for the
// adapters injects into every channel the frames that have fallen due, packed up to
// framesPerPacket to a bulk IN packet; a second pacing thread calls CanalSend for as many
// frames on every channel; one thread per channel takes the frames with
// CanalBlockingReceive. Ticks fall on absolute deadlines, so a late tick does not lower the
// rate. A tick of one frame time with one frame per packet is the dearest case for the
// driver (every frame wakes every thread); a 1 ms tick with three frames per packet is how
// a full-speed adapter delivers a busy bus (one packet per 1 ms USB frame and pipe, or more).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "canalusb/canal.h"

namespace canalusb::bench {

struct PacedLoad {
  std::vector<canalHandle> handles; // open channels
  std::vector<std::string> serials; // their adapters, in the same order
  double framesPerSecond;           // in each direction, on each channel
  double seconds;
  double tickSeconds;       // time between two ticks of the pacing threads
  uint32_t framesPerPacket; // 1 to 3
  bool pacingOnly = false;  // the pacing threads keep their schedule but call nothing
};

struct LoadCost {
  double wallSeconds = 0;
  double processCpuSeconds = 0;  // every thread of the process over the paced time
  double injectorCpuSeconds = 0; // the thread that stands in for the adapters
  double senderCpuSeconds = 0;   // the thread that calls CanalSend, with its pacing
  double receiverCpuSeconds = 0; // the threads in CanalBlockingReceive
  uint64_t framesInjected = 0;
  uint64_t framesReceived = 0;
  uint64_t framesSent = 0;   // accepted by CanalSend
  uint64_t framesOnBus = 0;  // counted by the adapters as transmitted
  uint64_t emptyAnswers = 0; // CanalBlockingReceive answers of 8 (woken for a taken frame)
  uint64_t contextSwitches = 0;

  double cpuPercent() const {
    return wallSeconds > 0 ? 100.0 * processCpuSeconds / wallSeconds : 0.0;
  }
  // CPU time per frame moved, either way.
  double cpuMicrosPerFrame() const {
    const uint64_t moved = framesReceived + framesOnBus;
    return moved != 0 ? 1e6 * processCpuSeconds / static_cast<double>(moved) : 0.0;
  }
};

LoadCost runPacedLoad(const PacedLoad &load);

// The process's CPU time over `seconds` in which the harness only waits, as a percentage of
// one core: what open channels cost with no traffic.
double idleCpuPercent(double seconds);

} // namespace canalusb::bench
