// libcanalusb.so over two emulated adapters, ended with its channels open and traffic flowing
// (exit_probe.h): it sends on the first adapter while the second hands frames in.
//   exit_probe_umockdev [unload]
// Runs with libumockdev-preload.so.0 preloaded.
#include <chrono>
#include <thread>

#include "emulated_adapter.h"
#include "exit_probe.h"

namespace {

using namespace canalusb::umockdev_test;
using namespace canalusb::reliability;

EmulatedAdapter *plug(const char16_t *serial, uint32_t deviceId) {
  AdapterOptions options;
  options.shape.serial = serial;
  options.deviceId = deviceId;
  // Never destroyed: the driver may use the device until the process ends.
  return new EmulatedAdapter(*Testbed::get(), options);
}

// Frames from the bus for the adapter, one a millisecond, for as long as the process runs.
void feed(EmulatedAdapter &adapter) {
  canalusb::sim::BusFrame frame{};
  frame.bytes[4] = 0x42; // identifier 0x42
  frame.bytes[5] = 1;    // one data byte
  for (;;) {
    adapter.withModel([&](canalusb::sim::AdapterModel &model) { model.deliverFrame(frame); });
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

} // namespace

int main(int argc, char **argv) {
  Ending ending{};
  if (argc > 2 || !endingNamed(argv[1], &ending)) {
    return probeFailed("usage: exit_probe_umockdev [unload]");
  }
  // Loaded before the testbed exists, for the reason given in canal_driver_test.cpp; never
  // destroyed, like the channels it opens.
  auto *library = new canalusb::testing::CanalLibrary(CANALUSB_LIBRARY);
  if (!Testbed::create()) {
    return probeFailed("libumockdev-preload.so.0 is not loaded");
  }
  plug(u"EXIT0001", 1);
  EmulatedAdapter *receiving = plug(u"EXIT0002", 2);
  const canalHandle first = library->open("1;EXIT0001;500", 0);
  const canalHandle second = library->open("2;EXIT0002;500", 0);
  if (first == 0 || second == 0) {
    return probeFailed("cannot open the emulated adapters");
  }
  std::thread(feed, std::ref(*receiving)).detach();
  return endWithChannelsOpen(*library, CANALUSB_LIBRARY, first, second, ending);
}
