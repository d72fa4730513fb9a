/*
 * Measures several adapters working at once, first sending and then receiving. The calling thread
 * does all the talking to the firmware, one adapter after another, while the caller's send or
 * receive work runs on one thread per adapter. A window prints its result line only when every
 * adapter succeeded, and the receive window is not started after a failed transmit window.
 */
#include "scaling_windows.h"

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "bench_firmware.h"
#include "bench_window.h"

namespace canalusb::qemu {
namespace {

// Runs work(adapter) on a thread per adapter; true when every one answered true.
bool onEveryAdapter(int adapters, const AdapterWork &work) {
  // One char per adapter lets each thread write its own element without a lock; vector<bool> packs
  // its elements into shared bytes, and neighbouring writes would race.
  std::vector<char> ok(static_cast<size_t>(adapters), 0);
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(adapters));
  for (int adapter = 0; adapter < adapters; ++adapter) {
    // The index is captured by value because the loop changes it while the threads run. The
    // references stay valid since all threads are joined before the function returns.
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

bool transmitWindow(const char *program, const std::string &name, const ScalingArguments &arguments,
                    const AdapterWork &send) {
  std::vector<uint32_t> targets(static_cast<size_t>(arguments.adapters), 0);
  for (int adapter = 0; adapter < arguments.adapters; ++adapter) {
    if (!transmitTarget(program, arguments.frames, &targets[static_cast<size_t>(adapter)],
                        scalingSerial(adapter).c_str())) {
      return false;
    }
  }
  const BenchWindow window;
  if (!onEveryAdapter(arguments.adapters, send)) {
    return false;
  }
  // Waiting in turn still closes the window at the slowest adapter, whichever it is.
  for (int adapter = 0; adapter < arguments.adapters; ++adapter) {
    if (!awaitTransmitted(program, targets[static_cast<size_t>(adapter)],
                          scalingSerial(adapter).c_str())) {
      return false;
    }
  }
  window.report(name.c_str(), "transmit", 1,
                arguments.frames * static_cast<uint32_t>(arguments.adapters));
  return true;
}

bool receiveWindow(const char *program, const std::string &name, const ScalingArguments &arguments,
                   const AdapterWork &receive) {
  const BenchWindow window;
  // All adapters are fed before any receiving thread starts, so frames wait for their readers
  // meanwhile.
  for (int adapter = 0; adapter < arguments.adapters; ++adapter) {
    if (!feedFrames(program, arguments.frames, scalingSerial(adapter).c_str())) {
      return false;
    }
  }
  if (!onEveryAdapter(arguments.adapters, receive)) {
    return false;
  }
  window.report(name.c_str(), "receive", 1,
                arguments.frames * static_cast<uint32_t>(arguments.adapters));
  return true;
}

} // namespace

bool parseScalingArguments(const char *program, int argc, char **argv, ScalingArguments *out) {
  // A wrong argument count is turned into zeros, which the range check below refuses along with
  // text that is not a number.
  out->adapters = argc == 3 ? std::atoi(argv[1]) : 0;
  out->frames = argc == 3 ? static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 0;
  if (out->adapters < 1 || out->adapters > MOST_ADAPTERS || out->frames < 1 ||
      out->frames > 65536) {
    std::fprintf(stderr, "usage: %s ADAPTERS(1-%d) FRAMES(1-65536)\n", program, MOST_ADAPTERS);
    return false;
  }
  return true;
}

// Adapter 0 gives SIM00001 and adapter 7 gives SIM00008.
std::string scalingSerial(int adapter) {
  return "SIM0000" + std::to_string(adapter + 1);
}

bool runScalingWindows(const char *program, const char *name, const ScalingArguments &arguments,
                       const AdapterWork &send, const AdapterWork &receive) {
  const std::string named = std::string(name) + "-" + std::to_string(arguments.adapters);
  if (transmitWindow(program, named, arguments, send) &&
      receiveWindow(program, named, arguments, receive)) {
    return true;
  }
  std::fprintf(stderr, "%s: a window failed\n", program);
  return false;
}

} // namespace canalusb::qemu
