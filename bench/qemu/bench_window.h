// What the real-stack benchmark programs share: the measured window (wall time and the whole
// process's CPU time, every thread and the kernel's work on its behalf) and the result line
// the guest's console carries to bench/qemu/report.py:
//   QEMU-BENCH program=NAME way=transmit|receive round=N frames=N seconds=S cpu_seconds=S
//              switches=N (the context switches of all the process's threads)
// and the frames they move: numbered from 0, extended identifiers equal to the number, the
// number in the first four data bytes, three frames to a packet (the firmware's "feed"
// command makes the same frames).
#pragma once

#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace canalusb::qemu {

inline constexpr const char *BENCH_SERIAL = "SIM00001";

class BenchWindow {
public:
  BenchWindow()
      : wallStart_(std::chrono::steady_clock::now()), cpuStart_(cpuSeconds()),
        switchesStart_(contextSwitches()) {}

  void report(const char *program, const char *way, int round, uint32_t frames) const {
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wallStart_;
    std::printf("QEMU-BENCH program=%s way=%s round=%d frames=%u seconds=%.4f cpu_seconds=%.4f "
                "switches=%ld\n",
                program, way, round, frames, wall.count(), cpuSeconds() - cpuStart_,
                contextSwitches() - switchesStart_);
    std::fflush(stdout);
  }

private:
  static long contextSwitches() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw + usage.ru_nivcsw;
  }

  static double cpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
  }

  std::chrono::steady_clock::time_point wallStart_;
  double cpuStart_;
  long switchesStart_;
};

struct BenchArguments {
  uint32_t frames = 0;
  int rounds = 0;
};

// FRAMES (1 to 65,536: what the adapter's IN FIFO holds) and ROUNDS (1 to 100).
inline bool parseBenchArguments(int argc, char **argv, BenchArguments *out) {
  if (argc != 3) {
    return false;
  }
  out->frames = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10));
  out->rounds = std::atoi(argv[2]);
  return out->frames >= 1 && out->frames <= 65536 && out->rounds >= 1 && out->rounds <= 100;
}

// The frame numbered n, as the firmware's feed makes it.
inline uint32_t benchFrameId(uint32_t number) {
  return number & 0x1FFFFFFF;
}

} // namespace canalusb::qemu
