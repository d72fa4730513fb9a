#include <windows.h>

#include "backends/library_hold.h"

namespace canalusb::backends {
namespace {

HMODULE thisModule(DWORD flags) {
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | flags,
                     reinterpret_cast<LPCWSTR>(&thisModule), &module);
  return module;
}

} // namespace

void holdLibrary() {
  (void)thisModule(0);
}

void releaseLibrary() {
  if (HMODULE module = thisModule(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT)) {
    FreeLibrary(module);
  }
}

} // namespace canalusb::backends
