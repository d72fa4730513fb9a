/*
 * Defines the process-wide flag that mayFreeAtUnload() reads; it starts out false.
 */
#include "platform/library_lifetime.h"

namespace canalusb::platform {

std::atomic<bool> libraryPinned{false};

} // namespace canalusb::platform
