// Channels opened and closed over and over, and every slot of the channel table in use at
// once: afterwards the process holds the threads, files and memory it held before.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "figures.h"
#include "process_probe.h"
#include "sim_traffic.h"

namespace canalusb::reliability {
namespace {

using namespace std::chrono_literals;

constexpr int MAX_CHANNELS = 128;
constexpr canalHandle FIRST_HANDLE = 1681;
// Resident memory may wander this much (allocator caches); a leak of a channel, its queues
// or a thread stack per cycle shows far above it after a thousand cycles.
constexpr int64_t RESIDENT_SLACK_BYTES = 8 << 20;

int cycleCount() {
  const char *text = std::getenv("CANALUSB_LIFECYCLE_CYCLES");
  const int cycles = text != nullptr ? std::atoi(text) : 0;
  return cycles > 0 ? cycles : 1000;
}

// Runs body(i) for i in [0, n) on n threads and waits for all of them.
template <typename Body> void inParallel(int n, Body body) {
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back(body, i);
  }
  for (auto &t : threads) {
    t.join();
  }
}

// One open-use-close cycle on adapter `index`: three frames out, a packet of three in and
// left unread, so that both queues and both workers have work when the close comes.
struct CycleResult {
  bool ok;
  double closeMs;
};

CycleResult runCycle(const char *prefix, int index) {
  auto &lib = simDriver();
  // Each adapter at a bit timing of its own, so they do not hear one another.
  const std::string params = std::to_string(index) + ";" + adapterSerial(prefix, index) +
                             ";0;13;2;1;" + std::to_string(index + 1);
  const canalHandle h = lib.open(params.c_str(), 0);
  if (h == 0) {
    return {false, 0};
  }
  bool ok = true;
  std::vector<canalMsg> frames;
  for (uint32_t seq = 0; seq < 3; ++seq) {
    frames.push_back(taggedFrame({static_cast<uint8_t>(index), 0, seq}));
    ok &= lib.send(h, &frames.back()) == CANAL_ERROR_SUCCESS;
  }
  ok &= injectPacket(adapterSerial(prefix, index), bulkPacket(frames)) == 0;
  ok &= waitFor([&] { return lib.dataAvailable(h) >= 3; }, 5s) && lib.dataAvailable(h) == 3;
  const auto closing = Clock::now();
  ok &= lib.close(h) == CANAL_ERROR_SUCCESS;
  return {ok, millisSince(closing)};
}

TEST(Lifecycle, OpenCloseCyclesLeaveNoThreadFileOrMemoryBehind) {
  auto &lib = simDriver();
  constexpr const char *PREFIX = "CYCLE";
  const int cycles = cycleCount();
  const int adapters = std::min(cycles, 20);
  const int perAdapter = (cycles + adapters - 1) / adapters;
  ASSERT_EQ(lib.simReset(adapterList(PREFIX, adapters).c_str()), 0);

  // One round first, so that thread caches and allocator arenas exist before the baseline.
  inParallel(adapters, [&](int i) { EXPECT_TRUE(runCycle(PREFIX, i).ok); });
  const ProcessSnapshot before = snapshot();

  std::mutex mutex;
  int failed = 0;
  int done = 0;
  double maxCloseMs = 0;
  const auto start = Clock::now();
  inParallel(adapters, [&](int i) {
    for (int c = 0; c < perAdapter; ++c) {
      const CycleResult r = runCycle(PREFIX, i);
      std::lock_guard<std::mutex> lock(mutex);
      failed += !r.ok;
      ++done;
      maxCloseMs = std::max(maxCloseMs, r.closeMs);
    }
  });
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  const ProcessSnapshot after = snapshot();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(after.threads, before.threads);
  EXPECT_EQ(after.openFiles, before.openFiles);
  if (residentMemoryIsMeaningful()) {
    EXPECT_LT(after.residentBytes - before.residentBytes, RESIDENT_SLACK_BYTES);
  }
  EXPECT_FALSE(leakCheckFindsLeaks());
  reportFigures("open_close_cycles",
                {{"cycles", static_cast<double>(done)},
                 {"adapters", static_cast<double>(adapters)},
                 {"seconds", seconds},
                 {"failed", static_cast<double>(failed)},
                 {"max_close_ms", maxCloseMs},
                 {"thread_delta", static_cast<double>(after.threads - before.threads)},
                 {"file_delta", static_cast<double>(after.openFiles - before.openFiles)},
                 {"resident_delta_kib",
                  static_cast<double>(after.residentBytes - before.residentBytes) / 1024},
                 {"memory_meaningful", residentMemoryIsMeaningful() ? 1.0 : 0.0}});
}

TEST(Lifecycle, EverySlotInUseRefusesTheNextOpenAndFreesEverythingOnClose) {
  auto &lib = simDriver();
  constexpr const char *PREFIX = "SLOT";
  ASSERT_EQ(lib.simReset(adapterList(PREFIX, MAX_CHANNELS + 1).c_str()), 0);
  const ProcessSnapshot before = snapshot();

  std::vector<canalHandle> handles(MAX_CHANNELS);
  constexpr int OPENERS = 16;
  const auto opening = Clock::now();
  inParallel(OPENERS, [&](int t) {
    for (int i = t; i < MAX_CHANNELS; i += OPENERS) {
      handles[i] = lib.open(openString(PREFIX, i, 500).c_str(), 0);
    }
  });
  const double openMs = millisSince(opening);
  const std::set<canalHandle> distinct(handles.begin(), handles.end());
  EXPECT_EQ(distinct.size(), static_cast<size_t>(MAX_CHANNELS));
  EXPECT_EQ(*distinct.begin(), FIRST_HANDLE);
  EXPECT_EQ(*distinct.rbegin(), FIRST_HANDLE + MAX_CHANNELS - 1);
  EXPECT_EQ(threadCount(), before.threads + 2 * MAX_CHANNELS) << "two workers per channel";

  const auto refusing = Clock::now();
  EXPECT_EQ(lib.open(openString(PREFIX, MAX_CHANNELS, 500).c_str(), 0), 0);
  const double refusedMs = millisSince(refusing);
  EXPECT_EQ(threadCount(), before.threads + 2 * MAX_CHANNELS);

  const auto closing = Clock::now();
  inParallel(MAX_CHANNELS, [&](int i) { EXPECT_EQ(lib.close(handles[i]), CANAL_ERROR_SUCCESS); });
  const double closeMs = millisSince(closing);
  EXPECT_EQ(threadCount(), before.threads);
  EXPECT_EQ(openFileCount(), before.openFiles);

  // The adapter refused for want of a slot opens now, in the first slot.
  const canalHandle h = lib.open(openString(PREFIX, MAX_CHANNELS, 500).c_str(), 0);
  EXPECT_EQ(h, FIRST_HANDLE);
  EXPECT_EQ(lib.close(h), CANAL_ERROR_SUCCESS);
  EXPECT_FALSE(leakCheckFindsLeaks());
  reportFigures("all_slots", {{"channels", MAX_CHANNELS},
                              {"worker_threads", 2 * MAX_CHANNELS},
                              {"open_all_ms", openMs},
                              {"refused_open_ms", refusedMs},
                              {"close_all_ms", closeMs}});
}

} // namespace
} // namespace canalusb::reliability
