// How closely the paced simulated bus keeps to CAN's timing: a channel sends a run of
// standard 8-byte frames to another through the driver's exports, at 125, 500 and
// 1000 kbit/s, and the run's time is set beside the time the frames' bits take on the wire
// (stuff bits of their actual bits included).
//
//   bench_sim_timing [--frames=N] [Google Benchmark flags]    (default 10000 frames)
//
// Counters: computed_ms (the frames' wire time), wall_ms (first CanalSend to last frame
// received), wall_ratio (wall / computed), stamp_ratio (from the receiver's timestamps: last
// minus first, plus the first frame, over computed), frames_per_s.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "backends/sim/frame_bits.h"
#include "canalusb/canal.h"
#include "canalusb/canalusb_sim.h"
#include "sim_timing_variable.h"

namespace canalusb::sim {
namespace {

uint32_t frameCount = 10000;

canalMsg messageFor(uint32_t k) {
  canalMsg msg{};
  msg.id = 0x100 + k % 0x600;
  msg.sizeData = 8;
  for (uint32_t b = 0; b < 8; ++b) {
    msg.data[b] = static_cast<uint8_t>(k * 7 + b * 31);
  }
  return msg;
}

BusFrame busFrameOf(const canalMsg &msg) {
  BusFrame frame{};
  frame.bytes[0] = static_cast<uint8_t>(msg.flags & 3u);
  frame.bytes[1] = static_cast<uint8_t>(msg.id >> 24);
  frame.bytes[2] = static_cast<uint8_t>(msg.id >> 16);
  frame.bytes[3] = static_cast<uint8_t>(msg.id >> 8);
  frame.bytes[4] = static_cast<uint8_t>(msg.id);
  frame.bytes[5] = msg.sizeData;
  std::memcpy(frame.bytes + 6, msg.data, 8);
  return frame;
}

void BM_PacedRun(benchmark::State &state) {
  const auto kbps = static_cast<uint32_t>(state.range(0));
  const uint32_t bitKey = static_cast<uint32_t>(CONTROLLER_CLOCK_HZ / (kbps * 1000ull));
  testing::setSimTimingVariable("bus");
  const int reset = canalusbSimReset(nullptr);
  testing::setSimTimingVariable("none");
  const std::string rate = std::to_string(kbps);
  const canalHandle a = CanalOpen(("1;SIM00001;" + rate).c_str(), 0);
  const canalHandle b = CanalOpen(("2;SIM00002;" + rate).c_str(), 0);
  if (reset != 0 || a == 0 || b == 0) {
    state.SkipWithError("the simulated adapters did not open");
    return;
  }
  std::vector<canalMsg> messages;
  uint64_t computedNs = 0;
  for (uint32_t k = 0; k < frameCount; ++k) {
    messages.push_back(messageFor(k));
    computedNs += bitsToNanoseconds(wireLength(busFrameOf(messages.back())).total, bitKey);
  }
  const uint64_t firstNs = bitsToNanoseconds(wireLength(busFrameOf(messages[0])).total, bitKey);
  double wallMs = 0;
  double stampMs = 0;
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    for (const canalMsg &msg : messages) {
      while (CanalSend(a, &msg) == CANAL_ERROR_FIFO_FULL) {
      }
    }
    uint32_t firstStamp = 0;
    uint32_t lastStamp = 0;
    for (uint32_t k = 0; k < frameCount; ++k) {
      canalMsg got{};
      if (CanalBlockingReceive(b, &got, 5000) != CANAL_ERROR_SUCCESS) {
        state.SkipWithError("a frame did not arrive");
        break;
      }
      (k == 0 ? firstStamp : lastStamp) = got.timestamp;
    }
    const auto elapsed = std::chrono::steady_clock::now() - begin;
    wallMs = std::chrono::duration<double, std::milli>(elapsed).count();
    stampMs = (lastStamp - firstStamp) / 1000.0 + static_cast<double>(firstNs) / 1e6;
    state.SetIterationTime(wallMs / 1000);
  }
  const double computedMs = static_cast<double>(computedNs) / 1e6;
  state.counters["computed_ms"] = computedMs;
  state.counters["wall_ms"] = wallMs;
  state.counters["wall_ratio"] = wallMs / computedMs;
  state.counters["stamp_ratio"] = stampMs / computedMs;
  state.counters["frames_per_s"] = frameCount / (wallMs / 1000);
  (void)CanalClose(a);
  (void)CanalClose(b);
}

BENCHMARK(BM_PacedRun)
    ->ArgName("kbps")
    ->Arg(125)
    ->Arg(500)
    ->Arg(1000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
} // namespace canalusb::sim

int main(int argc, char **argv) {
  std::vector<char *> rest;
  for (int k = 0; k < argc; ++k) {
    if (std::strncmp(argv[k], "--frames=", 9) == 0) {
      canalusb::sim::frameCount = static_cast<uint32_t>(std::strtoul(argv[k] + 9, nullptr, 10));
      if (canalusb::sim::frameCount == 0) {
        canalusb::sim::frameCount = 1;
      }
    } else {
      rest.push_back(argv[k]);
    }
  }
  int restCount = static_cast<int>(rest.size());
  benchmark::Initialize(&restCount, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
