// Frames per second through the simulated driver's exports, and open and close times.
//
// Receive: a thread stands in for the adapter and injects full 54-byte packets (three frames
// each); the application thread drains them with CanalBlockingReceive. The receive queue is
// first filled to a depth and then held there (the application takes a frame only while the
// queue is deeper), so the cost of a frame can be compared at shallow and deep queues. Transmit:
// CanalSend on a channel that is alone on its bus (the OUT pipe costs nothing, the frames reach no
// receiver); the figure runs until the adapter's transmit counter has seen every frame.
//
// Own flags (before Google Benchmark's): --frames=N per throughput run, --rounds=N of open
// and close.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cpu_time.h"
#include "sim_rig.h"

namespace canalusb::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t QUEUE_LIMIT = 500000;
// Frames in flight beyond the held depth: enough that the application never waits for the
// injecting thread, few enough that the deepest queue stays under its limit.
constexpr uint32_t RECEIVE_WINDOW = 6144;
constexpr uint32_t RECEIVE_TIMEOUT_MS = 2000;
// The harness threads sleep rather than spin while they wait for the driver, so that on a
// machine with few cores they leave it the processors. Both pauses are far shorter than the
// frames buffered ahead of them.
constexpr auto WINDOW_FULL_PAUSE = std::chrono::microseconds(50);
constexpr auto REFILL_PAUSE = std::chrono::microseconds(20);
// Frames queued for transmission ahead of the adapter's counter.
constexpr uint32_t TRANSMIT_WINDOW = 16384;
constexpr auto SETTLE_LIMIT = std::chrono::seconds(60);
// Open channels are held 0, 110, ... 440 ms before they are closed.
constexpr auto OPEN_HOLD_STEP = std::chrono::milliseconds(110);
constexpr uint32_t OPEN_HOLD_STEPS = 5;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The channel that the throughput runs share: opened once, so that the runs measure frames
// and not the open sequence's pauses.
class ThroughputChannel {
public:
  static ThroughputChannel &get() {
    if (instance_ == nullptr) {
      instance_ = new ThroughputChannel();
    }
    return *instance_;
  }
  // Closes the channel, if a run opened it, before the driver is torn down at exit.
  static void release() {
    if (instance_ != nullptr && instance_->handle_ != 0) {
      simDriver().close(instance_->handle_);
    }
    delete instance_;
    instance_ = nullptr;
  }
  canalHandle handle() const { return handle_; }
  const char *serial() const { return serial_.c_str(); }

  // Lets frames in flight land, then adds or takes frames until the receive queue holds
  // `depth` of them. False when it cannot get there.
  bool settleAt(uint32_t depth) {
    const auto deadline = Clock::now() + SETTLE_LIMIT;
    uint32_t have = waitUntilStill(deadline);
    canalMsg message;
    for (; have > depth; --have) {
      if (simDriver().receive(handle_, &message) != CANAL_ERROR_SUCCESS) {
        return false;
      }
    }
    for (uint32_t missing = depth - have; missing != 0;) {
      const uint32_t frames = std::min(missing, FRAMES_PER_PACKET);
      if (!injectPacket(serial(), makeInPacket(frames, 0x100, 0))) {
        return false;
      }
      missing -= frames;
    }
    while (static_cast<uint32_t>(simDriver().dataAvailable(handle_)) != depth) {
      if (Clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

private:
  ThroughputChannel() : serial_(adapterSerial(1)) {
    handle_ = simDriver().open(soloOpenString(1).c_str(), 0);
  }

  uint32_t waitUntilStill(Clock::time_point deadline) {
    uint32_t last = static_cast<uint32_t>(simDriver().dataAvailable(handle_));
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const uint32_t now = static_cast<uint32_t>(simDriver().dataAvailable(handle_));
      if (now == last || Clock::now() > deadline) {
        return now;
      }
      last = now;
    }
  }

  static inline ThroughputChannel *instance_ = nullptr;
  std::string serial_;
  canalHandle handle_ = 0;
};

void setCpuCounter(benchmark::State &state, double cpuSeconds, double wallSeconds) {
  state.counters["cpu_cores"] = wallSeconds > 0 ? cpuSeconds / wallSeconds : 0.0;
}

void receiveAtDepth(benchmark::State &state, uint32_t depth) {
  ThroughputChannel &channel = ThroughputChannel::get();
  if (channel.handle() == 0) {
    state.SkipWithError("cannot open the simulated adapter");
    return;
  }
  if (!channel.settleAt(depth)) {
    state.SkipWithError("cannot fill the receive queue to its depth");
    return;
  }
  const uint32_t window = std::min(RECEIVE_WINDOW, QUEUE_LIMIT - depth - FRAMES_PER_PACKET);
  std::atomic<uint64_t> taken{0};
  std::atomic<bool> stop{false};
  std::thread adapterSide([&] {
    const InPacket packet = makeInPacket(FRAMES_PER_PACKET, 0x100, 0);
    // Frames injected less frames taken: the application takes the queued depth first, so
    // this starts by going negative.
    int64_t injected = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      const int64_t inFlight =
          injected - static_cast<int64_t>(taken.load(std::memory_order_relaxed));
      if (inFlight + FRAMES_PER_PACKET > window) {
        std::this_thread::sleep_for(WINDOW_FULL_PAUSE);
        continue;
      }
      if (!injectPacket(channel.serial(), packet, &stop)) {
        break;
      }
      injected += FRAMES_PER_PACKET;
    }
  });

  const canalHandle handle = channel.handle();
  CanalLibrary &driver = simDriver();
  uint64_t received = 0;
  double depthSum = 0;
  uint64_t depthSamples = 0;
  const double cpuStart = processCpuSeconds();
  const auto wallStart = Clock::now();
  canalMsg message;
  for (auto _ : state) {
    // Below the depth the application lets the queue refill, so that both of its ends work
    // at that depth; at depth 0 it takes frames as they come.
    while (depth != 0 && static_cast<uint32_t>(driver.dataAvailable(handle)) <= depth) {
      std::this_thread::sleep_for(REFILL_PAUSE);
    }
    if (receiveFrame(handle, &message, RECEIVE_TIMEOUT_MS) != CANAL_ERROR_SUCCESS) {
      state.SkipWithError("a frame did not arrive");
      break;
    }
    if ((++received & 63) == 0) {
      taken.store(received, std::memory_order_relaxed);
      if ((received & 4095) == 0) {
        depthSum += driver.dataAvailable(handle);
        ++depthSamples;
      }
    }
  }
  setCpuCounter(state, processCpuSeconds() - cpuStart, secondsSince(wallStart));
  stop.store(true);
  adapterSide.join();
  state.SetItemsProcessed(static_cast<int64_t>(received));
  state.counters["depth"] = depth;
  state.counters["mean_depth"] = depthSamples != 0 ? depthSum / depthSamples : 0.0;
}

void transmit(benchmark::State &state) {
  ThroughputChannel &channel = ThroughputChannel::get();
  if (channel.handle() == 0) {
    state.SkipWithError("cannot open the simulated adapter");
    return;
  }
  const canalHandle handle = channel.handle();
  CanalLibrary &driver = simDriver();
  const canalMsg message = makeTxMessage(0x321);
  const uint32_t base = transmittedFrames(handle);
  uint64_t sent = 0;
  const double cpuStart = processCpuSeconds();
  const auto wallStart = Clock::now();
  for (auto _ : state) {
    int32_t result = driver.send(handle, &message);
    while (result == CANAL_ERROR_FIFO_FULL) {
      std::this_thread::yield();
      result = driver.send(handle, &message);
    }
    if (result != CANAL_ERROR_SUCCESS) {
      state.SkipWithError("CanalSend failed");
      break;
    }
    if ((++sent & 1023) == 0) {
      while (static_cast<uint32_t>(sent) - (transmittedFrames(handle) - base) > TRANSMIT_WINDOW) {
        std::this_thread::sleep_for(WINDOW_FULL_PAUSE);
      }
    }
  }
  // The figure includes the transmit worker's drain of what is still queued.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (transmittedFrames(handle) - base != static_cast<uint32_t>(sent)) {
    if (Clock::now() > deadline) {
      state.SkipWithError("the transmit queue did not drain");
      return;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  const double wall = secondsSince(wallStart);
  setCpuCounter(state, processCpuSeconds() - cpuStart, wall);
  state.SetItemsProcessed(static_cast<int64_t>(sent));
  state.counters["frames_per_s"] = wall > 0 ? static_cast<double>(sent) / wall : 0.0;
}

// CanalOpen and CanalClose on an adapter of its own, with their pauses for the adapter. The
// channel stays open for a different time in each round: how long a close waits for the
// receive worker depends on where that worker's current read is in its time-out.
void openClose(benchmark::State &state) {
  CanalLibrary &driver = simDriver();
  const std::string openString = soloOpenString(2);
  double openSum = 0;
  double closeSum = 0;
  double openMax = 0;
  double closeMax = 0;
  double closeMin = 1e9;
  uint32_t rounds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const canalHandle handle = driver.open(openString.c_str(), 0);
    const double opened = secondsSince(start);
    if (handle == 0) {
      state.SkipWithError("CanalOpen failed");
      break;
    }
    std::this_thread::sleep_for(OPEN_HOLD_STEP * (rounds % OPEN_HOLD_STEPS));
    ++rounds;
    const auto closing = Clock::now();
    driver.close(handle);
    const double closed = secondsSince(closing);
    state.SetIterationTime(opened + closed);
    openSum += opened;
    closeSum += closed;
    openMax = std::max(openMax, opened);
    closeMax = std::max(closeMax, closed);
    closeMin = std::min(closeMin, closed);
  }
  const double count = static_cast<double>(std::max<uint32_t>(rounds, 1));
  state.counters["open_ms"] = 1e3 * openSum / count;
  state.counters["close_ms"] = 1e3 * closeSum / count;
  state.counters["open_max_ms"] = 1e3 * openMax;
  state.counters["close_max_ms"] = 1e3 * closeMax;
  state.counters["close_min_ms"] = rounds != 0 ? 1e3 * closeMin : 0.0;
}

// Takes --name=value out of argv; the value, or the fallback when absent.
int64_t takeFlag(int &argc, char **argv, const char *name, int64_t fallback) {
  const std::string prefix = std::string("--") + name + "=";
  int64_t value = fallback;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) {
      value = std::strtoll(argv[i] + prefix.size(), nullptr, 10);
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  return value;
}

} // namespace
} // namespace canalusb::bench

int main(int argc, char **argv) {
  using namespace canalusb::bench;
  const int64_t frames = std::max<int64_t>(takeFlag(argc, argv, "frames", 2000000), 1);
  const int64_t rounds = std::max<int64_t>(takeFlag(argc, argv, "rounds", 10), 1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  if (!useAdapters(2)) {
    std::fprintf(stderr, "cannot set up the simulated adapters\n");
    return 1;
  }
  benchmark::RegisterBenchmark("BM_Transmit", transmit)->Iterations(frames)->UseRealTime();
  for (const uint32_t depth : {0u, 100000u, 499000u}) {
    const std::string name = "BM_Receive/depth:" + std::to_string(depth);
    benchmark::RegisterBenchmark(name.c_str(), receiveAtDepth, depth)
        ->Iterations(frames)
        ->UseRealTime();
  }
  benchmark::RegisterBenchmark("BM_OpenClose", openClose)
      ->Iterations(rounds)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ThroughputChannel::release();
  return 0;
}
