// libcanalusb.so moving frames through the first ADAPTERS gadget adapters of the test guest at
// once (a guest booted with canalusb_gadgets=8): the capacity figure of several adapters in
// one process, a channel per adapter. In the windows of scaling_windows.h each adapter's
// thread sends FRAMES as fast as CanalSend takes them, then takes FRAMES with
// CanalBlockingReceive; printed under the program name driver-ADAPTERS.
//   qemu_bench_driver_scaling ADAPTERS FRAMES
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_window.h"
#include "canalusb/canal.h"
#include "scaling_windows.h"

namespace {

using namespace canalusb::qemu;

constexpr const char *PROGRAM = "qemu_bench_driver_scaling";
constexpr uint32_t RECEIVE_WAIT_MS = 5000;

bool sendAll(canalHandle handle, uint32_t frames) {
  for (uint32_t number = 0; number < frames; ++number) {
    canalMsg message{};
    message.flags = CANAL_IDFLAG_EXTENDED;
    message.id = benchFrameId(number);
    message.sizeData = 8;
    std::memcpy(message.data, &number, sizeof number);
    if (const int32_t result = CanalSend(handle, &message); result != CANAL_ERROR_SUCCESS) {
      std::fprintf(stderr, "%s: CanalSend answered %d\n", PROGRAM, result);
      return false;
    }
  }
  return true;
}

bool receiveAll(canalHandle handle, uint32_t frames) {
  for (uint32_t number = 0; number < frames; ++number) {
    canalMsg message{};
    const int32_t result = CanalBlockingReceive(handle, &message, RECEIVE_WAIT_MS);
    if (result != CANAL_ERROR_SUCCESS || message.id != benchFrameId(number)) {
      std::fprintf(stderr, "%s: frame %u: result %d, id %u\n", PROGRAM, number, result, message.id);
      return false;
    }
  }
  return true;
}

} // namespace

int main(int argc, char **argv) {
  ScalingArguments arguments;
  if (!parseScalingArguments(PROGRAM, argc, argv, &arguments)) {
    return 2;
  }
  std::vector<canalHandle> handles;
  bool ok = true;
  for (int adapter = 0; ok && adapter < arguments.adapters; ++adapter) {
    // "DEVICE_ID;SERIAL;BITRATE": the guest's adapter k has device id k.
    const std::string serial = scalingSerial(adapter);
    const std::string open = std::to_string(adapter + 1) + ";" + serial + ";" +
                             std::to_string(SCALING_BIT_RATES[adapter]);
    const canalHandle handle = CanalOpen(open.c_str(), 0);
    if (handle == 0) {
      std::fprintf(stderr, "%s: CanalOpen %s failed\n", PROGRAM, serial.c_str());
      ok = false;
    } else {
      handles.push_back(handle);
    }
  }
  ok = ok && runScalingWindows(
                 PROGRAM, "driver", arguments,
                 [&](int adapter) {
                   return sendAll(handles[static_cast<size_t>(adapter)], arguments.frames);
                 },
                 [&](int adapter) {
                   return receiveAll(handles[static_cast<size_t>(adapter)], arguments.frames);
                 });
  for (const canalHandle handle : handles) {
    ok = CanalClose(handle) == CANAL_ERROR_SUCCESS && ok;
  }
  return ok ? 0 : 1;
}
