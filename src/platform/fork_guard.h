// Whether this process is a child made by fork() after the library was loaded. Such a child
// has none of its parent's threads, and the locks they held stay held in its copy of memory:
// the driver then leaves everything it inherited alone.
#pragma once

#include <atomic>

namespace canalusb::platform {

extern std::atomic<bool> forkedChild;

inline bool inForkedChild() {
  return forkedChild.load(std::memory_order_relaxed);
}

} // namespace canalusb::platform
