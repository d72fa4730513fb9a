#include "exit_probe.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "endless_traffic.h"

namespace canalusb::reliability {
namespace {

constexpr uint64_t FRAMES_BEFORE_THE_END = 200;
constexpr auto TRAFFIC_LIMIT = std::chrono::seconds(20);
// Longer than the longest wait of a worker (500 ms): each one runs its code again.
constexpr auto WORKERS_RUN_ON = std::chrono::milliseconds(700);

// Drops the reference that loading the library took, so that only the driver's own
// references, if any, keep its code mapped. False when the library is not loaded.
bool unloadLibrary(const char *path) {
#if defined(_WIN32)
  HMODULE module = GetModuleHandleA(path);
  return module != nullptr && FreeLibrary(module);
#else
  // A second reference to the loaded library, so that both can be dropped.
  void *handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  return handle != nullptr && dlclose(handle) == 0 && dlclose(handle) == 0;
#endif
}

[[noreturn]] void endProcess() {
#if defined(_WIN32)
  ExitProcess(0);
#else
  std::exit(0);
#endif
}

} // namespace

bool endingNamed(const char *word, Ending *ending) {
  if (word == nullptr || std::strcmp(word, "unload") == 0) {
    *ending = word == nullptr ? Ending::returnFromMain : Ending::unloadFirst;
    return true;
  }
  return false;
}

int endWithChannelsOpen(testing::CanalLibrary &library, const char *libraryPath,
                        canalHandle sending, canalHandle receiving, Ending ending) {
  // Never destroyed: its threads may still run when the process ends.
  auto *traffic = new EndlessTraffic(library);
  traffic->send(sending);
  traffic->receive(receiving);
  if (!traffic->waitForFrames(FRAMES_BEFORE_THE_END, TRAFFIC_LIMIT)) {
    return probeFailed("no frames arrived");
  }
  if (ending == Ending::unloadFirst) {
    traffic->stop();
    if (!unloadLibrary(libraryPath)) {
      return probeFailed("cannot unload the library");
    }
    std::this_thread::sleep_for(WORKERS_RUN_ON);
    endProcess();
  }
  return 0;
}

int probeFailed(const char *what) {
  std::fprintf(stderr, "exit probe: %s\n", what);
  return 2;
}

} // namespace canalusb::reliability
