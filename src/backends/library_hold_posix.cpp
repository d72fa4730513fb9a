#include <dlfcn.h>

#include "backends/library_hold.h"

namespace canalusb::backends {
namespace {

// A new reference to the loaded library that holds this function; null in a program.
void *referenceThisLibrary() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void *>(&referenceThisLibrary), &info) == 0 ||
      info.dli_fname == nullptr) {
    return nullptr;
  }
  return dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
}

} // namespace

void holdLibrary() {
  (void)referenceThisLibrary();
}

void releaseLibrary() {
  if (void *library = referenceThisLibrary()) {
    dlclose(library); // the reference just taken
    dlclose(library); // the one holdLibrary took
  }
}

} // namespace canalusb::backends
