#include <dlfcn.h>

#include "backends/library_hold.h"
#include "platform/library_lifetime.h"

namespace canalusb::backends {

void holdLibrary() {
  if (platform::libraryPinned.exchange(true, std::memory_order_acq_rel)) {
    return;
  }
  Dl_info info{};
  if (dladdr(reinterpret_cast<void *>(&holdLibrary), &info) == 0 || info.dli_fname == nullptr) {
    return;
  }
  // RTLD_NODELETE on the loaded library makes it permanent; the reference taken to do so is
  // given back at once.
  if (void *library = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE)) {
    dlclose(library);
  }
}

} // namespace canalusb::backends
