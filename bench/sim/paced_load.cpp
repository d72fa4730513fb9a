/*
 * Runs a fixed-rate load through the driver and gathers its cost. Receiver threads start first,
 * then an injector and a sender follow the same schedule from a start time 20 ms ahead; process
 * CPU and context switches are sampled around those two. Once they are joined, the calling thread
 * waits a limited time for the injected frames to be received, then stops the receivers and adds
 * up their CPU time. The cost fields need no lock: the injector and the sender write different
 * ones, and the caller reads them only after the joins.
 */
#include "paced_load.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "cpu_time.h"
#include "sim_rig.h"

namespace canalusb::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Receivers look at the stop flag at least this often.
constexpr uint32_t RECEIVE_TIMEOUT_MS = 200;
// Frames still in flight when the pacing ends are given this long to arrive.
constexpr auto DRAIN_LIMIT = std::chrono::seconds(2);

// At each tick of the schedule, calls work(channelIndex, frames) for every channel with the
// number of frames that fell due since the last tick.
template <typename Work> void paced(Clock::time_point start, const PacedLoad &load, Work &&work) {
  const double framesPerTick = load.framesPerSecond * load.tickSeconds;
  const auto ticks = static_cast<uint64_t>(load.seconds / load.tickSeconds + 0.5);
  const auto tick = std::chrono::duration<double>(load.tickSeconds);
  uint64_t done = 0;
  for (uint64_t k = 1; k <= ticks; ++k) {
    std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(tick * k));
    // Counting from the start carries fractions over: at 2.5 frames per tick, due runs 2, 5, 7, 10
    // and the calls get 2, 3, 2, 3. The small addend keeps a product just under a whole number
    // from losing a frame to truncation.
    const auto due = static_cast<uint64_t>(framesPerTick * static_cast<double>(k) + 1e-9);
    for (size_t i = 0; i < load.handles.size(); ++i) {
      work(i, due - done);
    }
    done = due;
  }
}

} // namespace

LoadCost runPacedLoad(const PacedLoad &load) {
  CanalLibrary &driver = simDriver();
  const size_t channels = load.handles.size();
  LoadCost cost;

  std::vector<uint32_t> transmittedBefore(channels);
  for (size_t i = 0; i < channels; ++i) {
    transmittedBefore[i] = transmittedFrames(load.handles[i]);
  }

  // The count covers the whole process, so this run's share is a difference.
  const uint64_t emptyBefore = emptyAnswers();
  std::atomic<bool> stopReceiving{false};
  auto received = std::make_unique<std::atomic<uint64_t>[]>(channels);
  auto receiverCpu = std::make_unique<double[]>(channels);
  std::vector<std::thread> receivers;
  for (size_t i = 0; i < channels; ++i) {
    received[i] = 0;
    receivers.emplace_back([&, i] {
      const double cpuStart = threadCpuSeconds();
      canalMsg message;
      while (!stopReceiving.load(std::memory_order_relaxed)) {
        if (receiveFrame(load.handles[i], &message, RECEIVE_TIMEOUT_MS) == CANAL_ERROR_SUCCESS) {
          // Only this thread writes the slot once it runs, so a separate load and store lose no
          // count.
          received[i].store(received[i].load(std::memory_order_relaxed) + 1,
                            std::memory_order_relaxed);
        }
      }
      receiverCpu[i] = threadCpuSeconds() - cpuStart;
    });
  }

  const auto start = Clock::now() + std::chrono::milliseconds(20);
  std::thread injector([&] {
    const double cpuStart = threadCpuSeconds();
    paced(start, load, [&](size_t i, uint64_t frames) {
      while (!load.pacingOnly && frames != 0) {
        // Seven due frames at three per packet go out as 3, 3 and 1. framesPerPacket must not be
        // 0, or frames would never fall.
        const auto packed = static_cast<uint32_t>(std::min<uint64_t>(frames, load.framesPerPacket));
        if (injectPacket(load.serials[i].c_str(), makeInPacket(packed, 0x200, 0))) {
          // A refused packet is not counted, so the drain below does not wait for it.
          cost.framesInjected += packed;
        }
        frames -= packed;
      }
    });
    cost.injectorCpuSeconds = threadCpuSeconds() - cpuStart;
  });
  std::thread sender([&] {
    const double cpuStart = threadCpuSeconds();
    const canalMsg message = makeTxMessage(0x300);
    paced(start, load, [&](size_t i, uint64_t frames) {
      for (; !load.pacingOnly && frames != 0; --frames) {
        cost.framesSent += driver.send(load.handles[i], &message) == CANAL_ERROR_SUCCESS ? 1 : 0;
      }
    });
    cost.senderCpuSeconds = threadCpuSeconds() - cpuStart;
  });

  std::this_thread::sleep_until(start);
  const double cpuStart = processCpuSeconds();
  const unsigned long long switchesStart = processContextSwitches();
  injector.join();
  sender.join();
  // Read before the drain, whereas each receiver's own CPU time runs from its thread's start to
  // its stop.
  cost.processCpuSeconds = processCpuSeconds() - cpuStart;
  cost.contextSwitches = processContextSwitches() - switchesStart;
  cost.wallSeconds = std::chrono::duration<double>(Clock::now() - start).count();

  const auto drainDeadline = Clock::now() + DRAIN_LIMIT;
  for (;;) {
    uint64_t total = 0;
    for (size_t i = 0; i < channels; ++i) {
      total += received[i].load(std::memory_order_relaxed);
    }
    cost.framesReceived = total;
    if (total >= cost.framesInjected || Clock::now() > drainDeadline) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stopReceiving.store(true);
  for (size_t i = 0; i < channels; ++i) {
    receivers[i].join();
    cost.receiverCpuSeconds += receiverCpu[i];
  }
  cost.emptyAnswers = emptyAnswers() - emptyBefore;
  for (size_t i = 0; i < channels; ++i) {
    // Unsigned 32-bit subtraction survives one wrap: from 4294967290 to 10 is 16 frames.
    cost.framesOnBus += transmittedFrames(load.handles[i]) - transmittedBefore[i];
  }
  return cost;
}

double idleCpuPercent(double seconds) {
  const double cpuStart = processCpuSeconds();
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  // The measured time is the divisor because a sleep can overrun: 0.02 s of CPU over 2 s is 1
  // percent.
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  return wall > 0 ? 100.0 * (processCpuSeconds() - cpuStart) / wall : 0.0;
}

} // namespace canalusb::bench
