// libcanalusb.so moving frames through the first gadget adapter of the test guest. Each
// round sends FRAMES (queued with CanalSend as fast as it takes them; the window closes when
// the firmware has transmitted the last one) and receives FRAMES (fed by the firmware; the
// window closes at the last CanalBlockingReceive).
//   qemu_bench_driver FRAMES ROUNDS
#include <cstdio>
#include <cstring>
#include <string>

#include "bench_window.h"
#include "canalusb/canal.h"
#include "gadget_control.h"

namespace {

using namespace canalusb::qemu;

constexpr uint32_t RECEIVE_WAIT_MS = 5000;

bool transmitRound(canalHandle handle, uint32_t frames, int round) {
  const std::string count = gadgetControl(std::string("transmitted ") + BENCH_SERIAL);
  if (count.rfind("ok ", 0) != 0) {
    std::fprintf(stderr, "qemu_bench_driver: transmitted: %s\n", count.c_str());
    return false;
  }
  const uint32_t target = static_cast<uint32_t>(std::stoul(count.substr(3))) + frames;
  const BenchWindow window;
  for (uint32_t number = 0; number < frames; ++number) {
    canalMsg message{};
    message.flags = CANAL_IDFLAG_EXTENDED;
    message.id = benchFrameId(number);
    message.sizeData = 8;
    std::memcpy(message.data, &number, sizeof number);
    if (const int32_t result = CanalSend(handle, &message); result != CANAL_ERROR_SUCCESS) {
      std::fprintf(stderr, "qemu_bench_driver: CanalSend answered %d\n", result);
      return false;
    }
  }
  const std::string awaited =
      gadgetControl(std::string("await ") + BENCH_SERIAL + " " + std::to_string(target));
  if (awaited != "ok") {
    std::fprintf(stderr, "qemu_bench_driver: await: %s\n", awaited.c_str());
    return false;
  }
  window.report("driver", "transmit", round, frames);
  return true;
}

bool receiveRound(canalHandle handle, uint32_t frames, int round) {
  const BenchWindow window;
  const std::string fed =
      gadgetControl(std::string("feed ") + BENCH_SERIAL + " " + std::to_string(frames));
  if (fed != "ok") {
    std::fprintf(stderr, "qemu_bench_driver: feed: %s\n", fed.c_str());
    return false;
  }
  for (uint32_t number = 0; number < frames; ++number) {
    canalMsg message{};
    const int32_t result = CanalBlockingReceive(handle, &message, RECEIVE_WAIT_MS);
    if (result != CANAL_ERROR_SUCCESS || message.id != benchFrameId(number)) {
      std::fprintf(stderr, "qemu_bench_driver: frame %u: result %d, id %u\n", number, result,
                   message.id);
      return false;
    }
  }
  window.report("driver", "receive", round, frames);
  return true;
}

} // namespace

int main(int argc, char **argv) {
  BenchArguments arguments;
  if (!parseBenchArguments(argc, argv, &arguments)) {
    std::fputs("usage: qemu_bench_driver FRAMES ROUNDS\n", stderr);
    return 2;
  }
  const canalHandle handle = CanalOpen((std::string("1;") + BENCH_SERIAL + ";500").c_str(), 0);
  if (handle == 0) {
    std::fputs("qemu_bench_driver: CanalOpen failed\n", stderr);
    return 1;
  }
  bool ok = true;
  for (int round = 1; ok && round <= arguments.rounds; ++round) {
    ok = transmitRound(handle, arguments.frames, round) &&
         receiveRound(handle, arguments.frames, round);
  }
  const int32_t closed = CanalClose(handle);
  return ok && closed == CANAL_ERROR_SUCCESS ? 0 : 1;
}
