// The same frames as qemu_bench_driver, moved by a bare libusb-1.0 program through the same
// gadget adapter: the floor the driver is measured against. It claims interface 0,
// configures and starts the adapter with the class requests, and per round writes FRAMES to
// bulk OUT 0x01 in 54-byte packets and reads FRAMES from bulk IN 0x81 in 64-byte reads, one
// synchronous transfer at a time, checking every identifier (bare_adapter.h); then it times
// single frames each way and requests the firmware answers (bench_latency.h).
//   qemu_bench_bare FRAMES ROUNDS
#include <libusb.h>

#include <cstdio>

#include "bare_adapter.h"
#include "bench_firmware.h"
#include "bench_latency.h"
#include "bench_window.h"

namespace {

using namespace canalusb::qemu;

constexpr const char *PROGRAM = "qemu_bench_bare";

bool transmitRound(libusb_device_handle *handle, uint32_t frames, int round) {
  uint32_t target = 0;
  if (!transmitTarget(PROGRAM, frames, &target)) {
    return false;
  }
  const BenchWindow window;
  if (!writeBareFrames(PROGRAM, handle, frames) || !awaitTransmitted(PROGRAM, target)) {
    return false;
  }
  window.report("bare", "transmit", round, frames);
  return true;
}

bool receiveRound(libusb_device_handle *handle, uint32_t frames, int round) {
  const BenchWindow window;
  if (!feedFrames(PROGRAM, frames) || !readBareFrames(PROGRAM, handle, frames)) {
    return false;
  }
  window.report("bare", "receive", round, frames);
  return true;
}

// One frame each way per sample: frame 0, in a packet of its own.
bool latencyRound(libusb_device_handle *handle) {
  LatencySamples received;
  LatencySamples transmitted;
  for (int sample = 0; sample < LATENCY_SAMPLES; ++sample) {
    const bool fed =
        received.time([&] { return feedFrames(PROGRAM, 1) && readBareFrames(PROGRAM, handle, 1); });
    uint32_t target = 0;
    if (!fed || !transmitTarget(PROGRAM, 1, &target) || !transmitted.time([&] {
          return writeBareFrames(PROGRAM, handle, 1) && awaitTransmitted(PROGRAM, target);
        })) {
      return bareFailed(PROGRAM, "one frame", LIBUSB_ERROR_IO);
    }
  }
  received.report("bare", "receive");
  transmitted.report("bare", "transmit");
  return true;
}

bool requestRound(libusb_device_handle *handle) {
  if (!setAnswering(PROGRAM, true)) {
    return false;
  }
  LatencySamples answered;
  for (int sample = 0; sample < LATENCY_SAMPLES; ++sample) {
    if (!answered.time([&] {
          return writeBareFrames(PROGRAM, handle, 1) && readBareFrames(PROGRAM, handle, 1);
        })) {
      return bareFailed(PROGRAM, "request", LIBUSB_ERROR_IO);
    }
  }
  answered.report("bare", "request");
  return setAnswering(PROGRAM, false);
}

bool run(libusb_device_handle *handle, const BenchArguments &arguments) {
  // Any bit rate: no other adapter is started, so the frames reach no one.
  if (!startBareAdapter(PROGRAM, handle, 500)) {
    return false;
  }
  bool ok = true;
  for (int round = 1; ok && round <= arguments.rounds; ++round) {
    ok = transmitRound(handle, arguments.frames, round) &&
         receiveRound(handle, arguments.frames, round);
  }
  ok = ok && latencyRound(handle) && requestRound(handle);
  return stopBareAdapter(PROGRAM, handle) && ok;
}

} // namespace

int main(int argc, char **argv) {
  BenchArguments arguments;
  if (!parseBenchArguments(argc, argv, &arguments)) {
    std::fputs("usage: qemu_bench_bare FRAMES ROUNDS\n", stderr);
    return 2;
  }
  libusb_context *context = nullptr;
  if (const int result = libusb_init(&context); result != 0) {
    bareFailed(PROGRAM, "libusb_init", result);
    return 1;
  }
  libusb_device_handle *handle = openBareAdapter(PROGRAM, context);
  const bool ok = handle != nullptr && run(handle, arguments);
  if (handle != nullptr) {
    closeBareAdapter(handle);
  }
  libusb_exit(context);
  return ok ? 0 : 1;
}
