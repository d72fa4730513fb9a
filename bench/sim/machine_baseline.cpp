/*
 * Times thread wake-ups with chains of bare threads linked by counters. A thread passes a baton by
 * raising its count under a mutex, and the next sleeps until the count reaches its own turn
 * number, so a thread that falls behind finds its turns already counted and loses none. CPU time
 * is read around a ping-pong or a paced run, and clock stamps are compared across a two-hop relay.
 * The threads borrow batons and vectors from the calling function's stack, so each function joins
 * them before it returns.
 */
#include "machine_baseline.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "cpu_time.h"

namespace canalusb::bench {
namespace {

using Clock = std::chrono::steady_clock;

// A counter that one thread raises and another waits on.
struct Baton {
  std::mutex mutex;
  std::condition_variable changed;
  uint64_t count = 0;

  void pass() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++count;
    }
    // Notifying after the lock is released spares the woken thread from blocking on a mutex still
    // held here. One notification is enough because each baton has a single waiting thread.
    changed.notify_one();
  }
  void awaitAtLeast(uint64_t wanted) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return count >= wanted; });
  }
  // The same in waits of at most 500 ms, like the driver's.
  void awaitAtLeastInSlices(uint64_t wanted) {
    std::unique_lock<std::mutex> lock(mutex);
    while (
        !changed.wait_for(lock, std::chrono::milliseconds(500), [&] { return count >= wanted; })) {
    }
  }
};

} // namespace

double wakeupCpuMicros(uint32_t handoffs) {
  Baton ping;
  Baton pong;
  const double cpuStart = processCpuSeconds();
  std::thread partner([&] {
    for (uint64_t k = 1; k <= handoffs; ++k) {
      ping.awaitAtLeast(k);
      pong.pass();
    }
  });
  for (uint64_t k = 1; k <= handoffs; ++k) {
    ping.pass();
    pong.awaitAtLeast(k);
  }
  partner.join();
  // A round trip is two wake-ups: 0.01 s of CPU over 1000 handoffs gives 1e6 * 0.01 / 2000 = 5
  // microseconds.
  return handoffs != 0 ? 1e6 * (processCpuSeconds() - cpuStart) / (2.0 * handoffs) : 0.0;
}

double pacedWakeupsCpuPercent(double seconds, double tickSeconds) {
  const auto ticks = static_cast<uint64_t>(seconds / tickSeconds + 0.5);
  const auto tick = std::chrono::duration<double>(tickSeconds);
  Baton packet;
  Baton delivered;
  Baton sent;
  std::thread worker([&] {
    for (uint64_t k = 1; k <= ticks; ++k) {
      packet.awaitAtLeastInSlices(k);
      delivered.pass();
    }
  });
  std::thread application([&] {
    for (uint64_t k = 1; k <= ticks; ++k) {
      delivered.awaitAtLeastInSlices(k);
    }
  });
  std::thread transmitter([&] {
    for (uint64_t k = 1; k <= ticks; ++k) {
      sent.awaitAtLeastInSlices(k);
    }
  });
  const auto start = Clock::now() + std::chrono::milliseconds(20);
  auto pacer = [&](Baton &baton) {
    return std::thread([&, start] {
      for (uint64_t k = 1; k <= ticks; ++k) {
        // Multiplying before converting to clock units keeps rounding from adding up over the
        // ticks.
        std::this_thread::sleep_until(start +
                                      std::chrono::duration_cast<Clock::duration>(tick * k));
        baton.pass();
      }
    });
  };
  std::thread adapter = pacer(packet);
  std::thread sender = pacer(sent);
  std::this_thread::sleep_until(start);
  // Sampled once the schedule starts, so that creating the threads is not charged to the wake-ups.
  const double cpuStart = processCpuSeconds();
  adapter.join();
  sender.join();
  const double cpu = processCpuSeconds() - cpuStart;
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  worker.join();
  application.join();
  transmitter.join();
  return wall > 0 ? 100.0 * cpu / wall : 0.0;
}

std::vector<uint64_t> relayLatenciesNanos(uint64_t frames, double rate) {
  // Sized up front so that no slot moves while the threads use it. A stamp is written before its
  // pass, and the batons' mutexes make it visible to the last thread.
  std::vector<Clock::time_point> stamps(frames);
  std::vector<uint64_t> latencies;
  latencies.reserve(frames);
  Baton first;
  Baton second;
  std::thread middle([&] {
    for (uint64_t k = 1; k <= frames; ++k) {
      first.awaitAtLeast(k);
      second.pass();
    }
  });
  std::thread last([&] {
    for (uint64_t k = 1; k <= frames; ++k) {
      second.awaitAtLeast(k);
      latencies.push_back(static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - stamps[k - 1])
              .count()));
    }
  });
  const auto period =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
  const auto start = Clock::now() + std::chrono::milliseconds(20);
  for (uint64_t k = 0; k < frames; ++k) {
    std::this_thread::sleep_until(start + k * period);
    stamps[k] = Clock::now();
    first.pass();
  }
  middle.join();
  last.join();
  std::sort(latencies.begin(), latencies.end());
  return latencies;
}

} // namespace canalusb::bench
