// libcanalusb.so moving frames through the first ADAPTERS gadget adapters of the test guest at
// once (a guest booted with canalusb_gadgets=8): the capacity figure of several adapters in
// one process. One window sends FRAMES on every adapter, each from a thread of its own (as
// fast as CanalSend takes them; it closes when the firmware has transmitted the last frame of
// every adapter); the next receives FRAMES from every adapter (fed at once; it closes at the
// last CanalBlockingReceive of all). Printed as the single-adapter figures are, with the
// program named driver-ADAPTERS and frames counting every adapter's.
//   qemu_bench_driver_scaling ADAPTERS FRAMES
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_firmware.h"
#include "bench_window.h"
#include "canalusb/canal.h"

namespace {

using namespace canalusb::qemu;

constexpr const char *PROGRAM = "qemu_bench_driver_scaling";
constexpr uint32_t RECEIVE_WAIT_MS = 5000;
constexpr int MOST_ADAPTERS = 8;
constexpr int BIT_RATES[MOST_ADAPTERS] = {500, 250, 125, 1000, 100, 50, 20, 10};

std::string serialOf(int adapter) {
  return "SIM0000" + std::to_string(adapter + 1);
}

bool sendAll(canalHandle handle, uint32_t frames) {
  for (uint32_t number = 0; number < frames; ++number) {
    canalMsg message{};
    message.flags = CANAL_IDFLAG_EXTENDED;
    message.id = benchFrameId(number);
    message.sizeData = 8;
    std::memcpy(message.data, &number, sizeof number);
    if (CanalSend(handle, &message) != CANAL_ERROR_SUCCESS) {
      return false;
    }
  }
  return true;
}

bool receiveAll(canalHandle handle, uint32_t frames) {
  for (uint32_t number = 0; number < frames; ++number) {
    canalMsg message{};
    if (CanalBlockingReceive(handle, &message, RECEIVE_WAIT_MS) != CANAL_ERROR_SUCCESS ||
        message.id != benchFrameId(number)) {
      return false;
    }
  }
  return true;
}

// Runs work(adapter) on a thread per adapter; true when every one answered true.
template <class Work> bool onEveryAdapter(int adapters, Work work) {
  std::vector<char> ok(static_cast<size_t>(adapters), 0);
  std::vector<std::thread> threads;
  for (int adapter = 0; adapter < adapters; ++adapter) {
    threads.emplace_back([&, adapter] { ok[static_cast<size_t>(adapter)] = work(adapter); });
  }
  for (std::thread &thread : threads) {
    thread.join();
  }
  for (const char each : ok) {
    if (each == 0) {
      return false;
    }
  }
  return true;
}

} // namespace

int main(int argc, char **argv) {
  const int adapters = argc == 3 ? std::atoi(argv[1]) : 0;
  const uint32_t frames = argc == 3 ? static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 0;
  if (adapters < 1 || adapters > MOST_ADAPTERS || frames < 1 || frames > 65536) {
    std::fputs("usage: qemu_bench_driver_scaling ADAPTERS(1-8) FRAMES(1-65536)\n", stderr);
    return 2;
  }
  std::vector<std::string> serials;
  std::vector<canalHandle> handles;
  bool ok = true;
  for (int adapter = 0; ok && adapter < adapters; ++adapter) {
    serials.push_back(serialOf(adapter));
    // "DEVICE_ID;SERIAL;BITRATE": the guest's adapter k has device id k. Each adapter has a
    // bit rate of its own, so that the firmware's bus carries no adapter's frames to another.
    const std::string open = std::to_string(adapter + 1) + ";" + serials.back() + ";" +
                             std::to_string(BIT_RATES[adapter]);
    const canalHandle handle = CanalOpen(open.c_str(), 0);
    if (handle == 0) {
      std::fprintf(stderr, "%s: CanalOpen %s failed\n", PROGRAM, serials.back().c_str());
      ok = false;
    } else {
      handles.push_back(handle);
    }
  }
  const std::string name = "driver-" + std::to_string(adapters);
  const uint32_t total = frames * static_cast<uint32_t>(adapters);
  std::vector<uint32_t> targets(static_cast<size_t>(adapters), 0);
  for (int adapter = 0; ok && adapter < adapters; ++adapter) {
    ok = transmitTarget(PROGRAM, frames, &targets[static_cast<size_t>(adapter)],
                        serials[static_cast<size_t>(adapter)].c_str());
  }
  if (ok) {
    const BenchWindow window;
    ok = onEveryAdapter(adapters, [&](int adapter) {
      return sendAll(handles[static_cast<size_t>(adapter)], frames);
    });
    for (int adapter = 0; ok && adapter < adapters; ++adapter) {
      ok = awaitTransmitted(PROGRAM, targets[static_cast<size_t>(adapter)],
                            serials[static_cast<size_t>(adapter)].c_str());
    }
    if (ok) {
      window.report(name.c_str(), "transmit", 1, total);
    }
  }
  if (ok) {
    const BenchWindow window;
    for (int adapter = 0; ok && adapter < adapters; ++adapter) {
      ok = feedFrames(PROGRAM, frames, serials[static_cast<size_t>(adapter)].c_str());
    }
    ok = ok && onEveryAdapter(adapters, [&](int adapter) {
           return receiveAll(handles[static_cast<size_t>(adapter)], frames);
         });
    if (ok) {
      window.report(name.c_str(), "receive", 1, total);
    }
  }
  if (!ok) {
    std::fprintf(stderr, "%s: a window failed\n", PROGRAM);
  }
  for (const canalHandle handle : handles) {
    ok = CanalClose(handle) == CANAL_ERROR_SUCCESS && ok;
  }
  return ok ? 0 : 1;
}
