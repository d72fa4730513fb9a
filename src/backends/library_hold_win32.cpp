/*
 * Pins the module that contains this code, found by the address of a function in it, so Windows
 * never unmaps it.
 */
#include <windows.h>

#include "backends/library_hold.h"
#include "platform/library_lifetime.h"

namespace canalusb::backends {

void holdLibrary() {
  if (platform::libraryPinned.exchange(true, std::memory_order_acq_rel)) {
    return;
  }
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                     reinterpret_cast<LPCWSTR>(&holdLibrary), &module);
}

} // namespace canalusb::backends
