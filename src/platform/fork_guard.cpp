#include "platform/fork_guard.h"

#if !defined(_WIN32)
#include <pthread.h>
#endif

namespace canalusb::platform {

std::atomic<bool> forkedChild{false};

namespace {

#if !defined(_WIN32)
void markChild() {
  forkedChild.store(true, std::memory_order_relaxed);
}

// Registered when the library is loaded (and unregistered by the loader when it is unloaded).
[[maybe_unused]] const bool childMarkerRegistered =
    pthread_atfork(nullptr, nullptr, &markChild) == 0;
#endif

} // namespace

} // namespace canalusb::platform
