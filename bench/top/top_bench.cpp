// What top itself spends, apart from receiving: taking a frame into its id table (the receive
// thread, for every frame) and a refresh (the snapshot of the table and the screen's text, a
// few times a second). BM_BusLimitSecond adds both up for one second of traffic at 9,009
// frames/s with four refreshes, over as many ids as its argument: its time per iteration is
// the CPU time top's own work takes per second at the bus limit, so 20 ms would be 2 % of a
// core, the goal; the "core_share" counter is that fraction (0.02 is 2 %).
#include <benchmark/benchmark.h>

#include <cstring>

#include "top/id_table.h"
#include "top/top_view.h"

namespace canaltool {
namespace {

constexpr double BUS_LIMIT_FPS = 9009;
constexpr double REFRESHES_PER_SECOND = 4;

canalMsg frameOf(std::uint64_t n, std::uint32_t ids) {
  canalMsg message{};
  message.id = static_cast<std::uint32_t>(0x100 + n % ids);
  message.sizeData = 8;
  std::memcpy(message.data, &n, sizeof n);
  message.timestamp = static_cast<std::uint32_t>(n * 111);
  return message;
}

// A refresh: the table's snapshot and the screen's text.
void refresh(IdTable &table, double now) {
  ChannelFigures figures;
  figures.name = "SIM00002";
  figures.bitRate = 1'000'000;
  figures.status = "0x00000002";
  figures.rows = table.snapshot(now);
  benchmark::DoNotOptimize(renderTop({figures}, {SortOrder::Rate, false, true, true}));
}

// A quarter of a second of traffic at the bus limit, the time between two refreshes.
void quarterSecond(IdTable &table, std::uint64_t &n, std::uint32_t ids, double now) {
  for (int i = 0; i < BUS_LIMIT_FPS / REFRESHES_PER_SECOND; ++i, ++n) {
    table.add(frameOf(n, ids), now);
  }
}

void BM_TakeFrame(benchmark::State &state) {
  const auto ids = static_cast<std::uint32_t>(state.range(0));
  IdTable table;
  std::uint64_t n = 0;
  for (auto _ : state) {
    table.add(frameOf(n, ids), static_cast<double>(n) / BUS_LIMIT_FPS);
    ++n;
  }
  state.counters["ns_per_frame"] =
      benchmark::Counter(static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_TakeFrame)->Arg(4)->Arg(64)->Arg(1024);

void BM_Refresh(benchmark::State &state) {
  const auto ids = static_cast<std::uint32_t>(state.range(0));
  IdTable table;
  std::uint64_t n = 0;
  double now = 0;
  for (auto _ : state) {
    state.PauseTiming();
    quarterSecond(table, n, ids, now);
    now += 1 / REFRESHES_PER_SECOND;
    state.ResumeTiming();
    refresh(table, now);
  }
}
BENCHMARK(BM_Refresh)->Arg(4)->Arg(64)->Arg(1024)->Unit(benchmark::kMicrosecond);

// Both at once, as top runs them at the bus limit: per simulated second of traffic, the CPU
// time of its frames and refreshes.
void BM_BusLimitSecond(benchmark::State &state) {
  const auto ids = static_cast<std::uint32_t>(state.range(0));
  IdTable table;
  std::uint64_t n = 0;
  double now = 0;
  for (auto _ : state) {
    for (int i = 0; i < REFRESHES_PER_SECOND; ++i) {
      quarterSecond(table, n, ids, now);
      now += 1 / REFRESHES_PER_SECOND;
      refresh(table, now);
    }
  }
  // One iteration is one second of traffic: its CPU seconds per second, a share of a core.
  state.counters["core_share"] =
      benchmark::Counter(static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BusLimitSecond)->Arg(4)->Arg(64)->Arg(1024)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace canaltool

BENCHMARK_MAIN();
