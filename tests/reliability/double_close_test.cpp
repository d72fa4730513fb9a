// Two threads closing the same handle at the same moment, round after round: exactly one of
// them closes the channel (0), the other finds no channel (35), neither hangs, and the driver
// opens and closes channels as before afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "call_watchdog.h"
#include "process_probe.h"
#include "sim_traffic.h"

namespace canalusb::reliability {
namespace {

using namespace std::chrono_literals;

constexpr const char *PREFIX = "DCLOSE";
// The rounds are spread over adapters that run in parallel, to keep the test short.
constexpr int ADAPTERS = 10;
constexpr int ROUNDS_PER_ADAPTER = 20;
// An open takes about 100 ms and a close up to about 600 ms; a hang takes for ever.
constexpr auto CALL_LIMIT = 5s;

// The two closers of one adapter meet at a barrier before each close.
int32_t closeTogether(std::atomic<int> &arrived, int round, canalHandle handle,
                      CallWatchdog &watchdog, int slot) {
  arrived.fetch_add(1);
  while (arrived.load() < 2 * (round + 1)) {
    std::this_thread::yield();
  }
  const CallWatchdog::Watched watched(watchdog, slot, "CanalClose", handle, CALL_LIMIT);
  return simDriver().close(handle);
}

TEST(DoubleClose, OneOfTwoSimultaneousClosesClosesTheChannelAndTheOtherFindsNone) {
  auto &lib = simDriver();
  ASSERT_EQ(lib.simReset(adapterList(PREFIX, ADAPTERS).c_str()), 0);
  const ProcessSnapshot before = snapshot();
  int failedRounds = 0;
  {
    // Slots: the opener and the two closers of each adapter.
    CallWatchdog watchdog(3 * ADAPTERS);
    std::vector<std::thread> adapters;
    std::atomic<int> failed{0};
    for (int a = 0; a < ADAPTERS; ++a) {
      adapters.emplace_back([&, a] {
        std::atomic<int> arrived{0};
        for (int round = 0; round < ROUNDS_PER_ADAPTER; ++round) {
          canalHandle handle = 0;
          {
            const CallWatchdog::Watched watched(watchdog, 3 * a, "CanalOpen", 0, CALL_LIMIT);
            handle = lib.open(openString(PREFIX, a, 500).c_str(), 0);
          }
          if (handle == 0) {
            ++failed;
            ADD_FAILURE() << "adapter " << a << " round " << round << ": open failed";
            return;
          }
          int32_t results[2] = {-1, -1};
          std::thread other(
              [&] { results[1] = closeTogether(arrived, round, handle, watchdog, 3 * a + 2); });
          results[0] = closeTogether(arrived, round, handle, watchdog, 3 * a + 1);
          other.join();
          std::sort(std::begin(results), std::end(results));
          if (results[0] != CANAL_ERROR_SUCCESS || results[1] != CANAL_ERROR_MEMORY) {
            ++failed;
            ADD_FAILURE() << "adapter " << a << " round " << round << ": closes answered "
                          << results[0] << " and " << results[1];
          }
        }
      });
    }
    for (auto &t : adapters) {
      t.join();
    }
    failedRounds = failed.load();

    // Every adapter opens and closes as before.
    for (int a = 0; a < ADAPTERS; ++a) {
      const CallWatchdog::Watched watched(watchdog, 0, "CanalOpen+CanalClose", 0, 2 * CALL_LIMIT);
      const canalHandle handle = lib.open(openString(PREFIX, a, 500).c_str(), 0);
      ASSERT_NE(handle, 0) << "adapter " << a;
      EXPECT_EQ(lib.close(handle), CANAL_ERROR_SUCCESS) << "adapter " << a;
    }
  }
  EXPECT_EQ(failedRounds, 0);
  EXPECT_EQ(lib.simReset(adapterList(PREFIX, ADAPTERS).c_str()), 0) << "a channel is still open";
  EXPECT_EQ(threadCount(), before.threads);
  EXPECT_EQ(openFileCount(), before.openFiles);
}

} // namespace
} // namespace canalusb::reliability
