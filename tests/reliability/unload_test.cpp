// The simulated driver loaded and unloaded as applications do it, each test in a process of
// its own (the library is never loaded for good here): a channel closed through its pointer
// after the library was unloaded, and many load and unload cycles.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <memory>
#include <string>

#include "figures.h"
#include "process_probe.h"
#include "sim_traffic.h"

namespace canalusb::reliability {
namespace {

constexpr const char *PREFIX = "UNLOAD";

// The driver, loaded; unloaded again (dlclose of every reference this program took) when
// it is reset.
struct Unloading {
  void operator()(testing::CanalLibrary *lib) const {
    delete lib; // which leaves its reference
    if (void *handle = dlopen(CANALUSB_SIM_LIBRARY, RTLD_NOW | RTLD_NOLOAD)) {
      dlclose(handle); // the one just taken
      dlclose(handle); // the library's own
    }
  }
};
using LoadedDriver = std::unique_ptr<testing::CanalLibrary, Unloading>;

LoadedDriver load() {
  return LoadedDriver(new testing::CanalLibrary(CANALUSB_SIM_LIBRARY));
}

// The channel keeps the library loaded after the application's dlclose; its close through
// the pointer the application kept must not pull the code from under itself.
TEST(Unload, AChannelClosedAfterTheLibraryWasUnloadedClosesCleanly) {
  const ProcessSnapshot before = snapshot();
  auto lib = load();
  ASSERT_EQ(lib->simReset(adapterList(PREFIX, 2).c_str()), 0);
  const canalHandle h = lib->open(openString(PREFIX, 0, 500).c_str(), 0);
  ASSERT_NE(h, 0);
  const auto close = lib->close;
  const auto dataAvailable = lib->dataAvailable;
  lib.reset(); // dlclose
  EXPECT_EQ(dataAvailable(h), 0);
  EXPECT_EQ(close(h), CANAL_ERROR_SUCCESS);
  EXPECT_EQ(close(h), CANAL_ERROR_MEMORY);
  EXPECT_TRUE(waitFor([&] { return threadCount() == before.threads; }, std::chrono::seconds(2)));
  // Loaded again, the driver works as before.
  lib = load();
  const canalHandle again = lib->open(openString(PREFIX, 0, 500).c_str(), 0);
  EXPECT_NE(again, 0);
  EXPECT_EQ(lib->close(again), CANAL_ERROR_SUCCESS);
  EXPECT_FALSE(leakCheckFindsLeaks());
}

struct Cycle {
  const char *name;
  bool openChannel; // in the first cycle only: an open and a close take up to 700 ms
};

class ReloadCycles : public ::testing::TestWithParam<Cycle> {};

// Loaded and unloaded again and again with nothing left open, the library frees what it made
// (when it never opened an adapter) or finds it again (once it has, as it then stays
// loaded): memory stays flat.
TEST_P(ReloadCycles, LeaveMemoryFlat) {
  constexpr int CYCLES = 200;
  constexpr int WARM_UP = 20;
  const std::string adapters = adapterList(PREFIX, 2);
  const std::string params = openString(PREFIX, 0, 500);
  int64_t afterWarmUp = 0;
  int failed = 0;
  const auto start = Clock::now();
  for (int cycle = 0; cycle < CYCLES; ++cycle) {
    auto lib = load();
    failed += lib->simReset(adapters.c_str()) == 0 ? 0 : 1;
    if (GetParam().openChannel && cycle == 0) {
      const canalHandle h = lib->open(params.c_str(), 0);
      failed += h != 0 && lib->close(h) == CANAL_ERROR_SUCCESS ? 0 : 1;
    }
    lib.reset();
    if (cycle + 1 == WARM_UP) {
      afterWarmUp = residentBytes();
    }
  }
  const int64_t growth = residentBytes() - afterWarmUp;
  EXPECT_EQ(failed, 0);
  reportFigures(GetParam().openChannel ? "reload_with_channel" : "reload",
                {{"cycles", CYCLES},
                 {"seconds", millisSince(start) / 1000.0},
                 {"growth_kib", static_cast<double>(growth / 1024)},
                 {"memory_meaningful", residentMemoryIsMeaningful() ? 1.0 : 0.0}});
  if (residentMemoryIsMeaningful()) {
    // 2 MB of slack for the allocator's caches; a cycle that kept what it made would add
    // some 2 MB each time.
    EXPECT_LT(growth, int64_t{2} << 20)
        << growth / 1024 << " KiB more after " << CYCLES << " cycles";
  }
  EXPECT_FALSE(leakCheckFindsLeaks());
}

INSTANTIATE_TEST_SUITE_P(Driver, ReloadCycles,
                         ::testing::Values(Cycle{"LoadAndReset", false},
                                           Cycle{"AfterAChannelWasOpen", true}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace canalusb::reliability
