// Whether the driver library has been made permanent. From the first adapter it opens, the
// library stays loaded until the process ends (library_hold.h). One that never opened an
// adapter never started a thread, so when it is unloaded its process-wide objects can be
// freed; otherwise they are never destroyed, as workers may still run at exit.
#pragma once

#include <atomic>

namespace canalusb::platform {

extern std::atomic<bool> libraryPinned;

// True while nothing the library made can still be in use at its unload: no adapter was ever
// opened.
inline bool mayFreeAtUnload() {
  return !libraryPinned.load(std::memory_order_acquire);
}

} // namespace canalusb::platform
