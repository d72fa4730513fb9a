// Injection to the return of CanalBlockingReceive, one frame at a time at a paced rate: each
// frame finds the receive worker and the application waiting, so every sample includes both
// wake-ups, as a frame on a quiet bus does. Beside it, the same pacing through a bare relay of
// two condition variables shows what the machine's wake-ups alone cost.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

#include "figures.h"
#include "json_text.h"
#include "machine_baseline.h"
#include "sim_rig.h"

namespace canalusb::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t RECEIVE_TIMEOUT_MS = 1000;
// Histogram bins: 20 to a decade from 1 us.
constexpr double BINS_PER_DECADE = 20;
constexpr uint32_t WAKEUP_HANDOFFS = 20000;

uint64_t nowNanos() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
          .count());
}

double quantileMicros(const std::vector<uint64_t> &sorted, double q) {
  if (sorted.empty()) {
    return 0.0;
  }
  const auto index = static_cast<size_t>(q * static_cast<double>(sorted.size() - 1) + 0.5);
  return static_cast<double>(sorted[index]) * 1e-3;
}

// Non-empty log-spaced bins as [from_us, to_us, count].
std::string histogramJson(const std::vector<uint64_t> &sorted) {
  std::vector<std::string> bins;
  size_t next = 0;
  for (int bin = 0; next < sorted.size(); ++bin) {
    const double from = std::pow(10.0, bin / BINS_PER_DECADE);
    const double to = std::pow(10.0, (bin + 1) / BINS_PER_DECADE);
    size_t count = 0;
    while (next < sorted.size() && static_cast<double>(sorted[next]) * 1e-3 < to) {
      ++count;
      ++next;
    }
    if (count != 0) {
      char text[96];
      std::snprintf(text, sizeof text, "[%.4g, %.4g, %zu]", bin == 0 ? 0.0 : from, to, count);
      bins.emplace_back(text);
    }
  }
  return jsonArray(bins);
}

// Percentiles, mean and histogram of sorted latencies.
JsonObject distributionJson(const std::vector<uint64_t> &sorted) {
  double sum = 0;
  for (uint64_t sample : sorted) {
    sum += static_cast<double>(sample) * 1e-3;
  }
  JsonObject json;
  json.add("frames", static_cast<uint64_t>(sorted.size()))
      .add("mean_us", sorted.empty() ? 0.0 : sum / static_cast<double>(sorted.size()))
      .add("p50_us", quantileMicros(sorted, 0.50))
      .add("p90_us", quantileMicros(sorted, 0.90))
      .add("p99_us", quantileMicros(sorted, 0.99))
      .add("p999_us", quantileMicros(sorted, 0.999))
      .add("max_us", sorted.empty() ? 0.0 : static_cast<double>(sorted.back()) * 1e-3)
      .addJson("histogram_us", histogramJson(sorted));
  return json;
}

} // namespace

int latencyFigure(const FigureOptions &options) {
  CanalLibrary &driver = simDriver();
  if (!useAdapters(1)) {
    std::fprintf(stderr, "cannot set up the simulated adapter\n");
    return 1;
  }
  const canalHandle handle = driver.open(soloOpenString(1).c_str(), 0);
  if (handle == 0) {
    std::fprintf(stderr, "cannot open the simulated adapter\n");
    return 1;
  }
  const std::string serial = adapterSerial(1);
  const uint64_t total = options.warmupFrames + options.frames;
  const auto period = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(1.0 / options.rate));
  const auto start = Clock::now() + std::chrono::milliseconds(20);

  std::thread adapterSide([&] {
    for (uint64_t k = 0; k < total; ++k) {
      std::this_thread::sleep_until(start + k * period);
      if (!injectPacket(serial.c_str(), makeInPacket(1, 0x200, nowNanos()))) {
        return;
      }
    }
  });

  std::vector<uint64_t> samples;
  samples.reserve(options.frames);
  uint64_t received = 0;
  canalMsg message;
  while (received < total &&
         receiveFrame(handle, &message, RECEIVE_TIMEOUT_MS) == CANAL_ERROR_SUCCESS) {
    const uint64_t arrived = nowNanos();
    if (received++ >= options.warmupFrames) {
      samples.push_back(arrived - stampOf(message));
    }
  }
  adapterSide.join();
  driver.close(handle);

  std::sort(samples.begin(), samples.end());
  JsonObject result = distributionJson(samples);
  result.add("figure", std::string("latency"))
      .add("rate_fps", options.rate)
      .add("warmup_frames", static_cast<uint64_t>(options.warmupFrames))
      .add("lost_frames", total - received)
      .add("wakeup_cpu_us", wakeupCpuMicros(WAKEUP_HANDOFFS))
      .addJson("relay_baseline",
               distributionJson(relayLatenciesNanos(options.frames, options.rate)).text());
  return writeText(options.out, result.text()) ? 0 : 1;
}

} // namespace canalusb::bench
