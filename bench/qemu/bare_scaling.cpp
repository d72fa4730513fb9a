// The bare counterpart of qemu_bench_driver_scaling: a libusb-1.0 program moving the same
// frames through the first ADAPTERS gadget adapters at once, with one thread per adapter,
// each making one synchronous transfer at a time (bare_adapter.h), at the driver's bit rates,
// in the same windows (scaling_windows.h). All threads share one libusb context, as the
// driver's channels do, and it prints under the program name bare-ADAPTERS; with
// --context-per-device each adapter has a libusb context of its own, so no thread ever
// handles another's events, and the name is bare_contexts-ADAPTERS. --listening is that, and
// while each thread sends it keeps one read of bulk IN submitted, as a driver that listens
// while it sends does (bare_listening-ADAPTERS).
//   qemu_bench_bare_scaling ADAPTERS FRAMES [--context-per-device | --listening]
#include <libusb.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "bare_adapter.h"
#include "scaling_windows.h"

namespace {

using namespace canalusb::qemu;

constexpr const char *PROGRAM = "qemu_bench_bare_scaling";

// Each adapter's context: all the same one, or one of their own.
class Contexts {
public:
  explicit Contexts(bool perDevice) : perDevice_(perDevice) {}
  Contexts(const Contexts &) = delete;
  Contexts &operator=(const Contexts &) = delete;
  ~Contexts() {
    for (libusb_context *context : contexts_) {
      libusb_exit(context);
    }
  }

  // The context for the next adapter; null (having said why) when libusb did not start.
  libusb_context *next() {
    if (!perDevice_ && !contexts_.empty()) {
      return contexts_.front();
    }
    libusb_context *context = nullptr;
    if (const int result = libusb_init(&context); result != 0) {
      bareFailed(PROGRAM, "libusb_init", result);
      return nullptr;
    }
    contexts_.push_back(context);
    return context;
  }

private:
  bool perDevice_;
  std::vector<libusb_context *> contexts_;
};

} // namespace

int main(int argc, char **argv) {
  const bool listening = argc == 4 && std::strcmp(argv[3], "--listening") == 0;
  const bool perDevice =
      listening || (argc == 4 && std::strcmp(argv[3], "--context-per-device") == 0);
  ScalingArguments arguments;
  if (!parseScalingArguments(PROGRAM, perDevice ? 3 : argc, argv, &arguments)) {
    std::fprintf(stderr, "       %s ADAPTERS FRAMES --context-per-device | --listening\n", PROGRAM);
    return 2;
  }
  std::vector<libusb_context *> adapterContexts;
  std::vector<libusb_device_handle *> handles;
  bool ok = true;
  {
    Contexts contexts(perDevice);
    for (int adapter = 0; ok && adapter < arguments.adapters; ++adapter) {
      libusb_context *context = contexts.next();
      adapterContexts.push_back(context);
      libusb_device_handle *handle =
          context == nullptr ? nullptr
                             : openBareAdapter(PROGRAM, context, scalingSerial(adapter).c_str());
      ok = handle != nullptr;
      if (ok) {
        handles.push_back(handle);
        ok = startBareAdapter(PROGRAM, handle, SCALING_BIT_RATES[adapter]);
      }
    }
    ok = ok && runScalingWindows(
                   PROGRAM, listening ? "bare_listening" : (perDevice ? "bare_contexts" : "bare"),
                   arguments,
                   [&](int adapter) {
                     const auto at = static_cast<size_t>(adapter);
                     return listening ? writeBareFramesListening(PROGRAM, adapterContexts[at],
                                                                 handles[at], arguments.frames)
                                      : writeBareFrames(PROGRAM, handles[at], arguments.frames);
                   },
                   [&](int adapter) {
                     return readBareFrames(PROGRAM, handles[static_cast<size_t>(adapter)],
                                           arguments.frames);
                   });
    for (libusb_device_handle *handle : handles) {
      ok = stopBareAdapter(PROGRAM, handle) && ok;
      closeBareAdapter(handle);
    }
  }
  return ok ? 0 : 1;
}
