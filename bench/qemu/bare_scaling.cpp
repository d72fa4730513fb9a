// The bare counterpart of qemu_bench_driver_scaling: a libusb-1.0 program moving the same
// frames through the first ADAPTERS gadget adapters at once, with one libusb context and one
// thread per adapter, each making one synchronous transfer at a time (bare_adapter.h), at the
// driver's bit rates, in the same windows (scaling_windows.h); printed under the program name
// bare-ADAPTERS.
//   qemu_bench_bare_scaling ADAPTERS FRAMES
#include <libusb.h>

#include <vector>

#include "bare_adapter.h"
#include "scaling_windows.h"

namespace {

using namespace canalusb::qemu;

constexpr const char *PROGRAM = "qemu_bench_bare_scaling";

} // namespace

int main(int argc, char **argv) {
  ScalingArguments arguments;
  if (!parseScalingArguments(PROGRAM, argc, argv, &arguments)) {
    return 2;
  }
  libusb_context *context = nullptr;
  if (const int result = libusb_init(&context); result != 0) {
    bareFailed(PROGRAM, "libusb_init", result);
    return 1;
  }
  std::vector<libusb_device_handle *> handles;
  bool ok = true;
  for (int adapter = 0; ok && adapter < arguments.adapters; ++adapter) {
    libusb_device_handle *handle =
        openBareAdapter(PROGRAM, context, scalingSerial(adapter).c_str());
    ok = handle != nullptr;
    if (ok) {
      handles.push_back(handle);
      ok = startBareAdapter(PROGRAM, handle, SCALING_BIT_RATES[adapter]);
    }
  }
  ok = ok && runScalingWindows(
                 PROGRAM, "bare", arguments,
                 [&](int adapter) {
                   return writeBareFrames(PROGRAM, handles[static_cast<size_t>(adapter)],
                                          arguments.frames);
                 },
                 [&](int adapter) {
                   return readBareFrames(PROGRAM, handles[static_cast<size_t>(adapter)],
                                         arguments.frames);
                 });
  for (libusb_device_handle *handle : handles) {
    ok = stopBareAdapter(PROGRAM, handle) && ok;
    closeBareAdapter(handle);
  }
  libusb_exit(context);
  return ok ? 0 : 1;
}
