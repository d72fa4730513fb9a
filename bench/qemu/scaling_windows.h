// What the two scaling programs (the driver's and the bare libusb program's) share: the
// guest's adapters SIM00001 to SIM00008 (a guest booted with canalusb_gadgets=8), each with a
// bit rate of its own so that the firmware's bus carries no adapter's frames to another, and
// the two measured windows over the first ADAPTERS of them at once:
// - transmit: every adapter's thread sends FRAMES; the window closes when the firmware has
//   counted the last frame of every adapter;
// - receive: the firmware is fed FRAMES on every adapter at once and every adapter's thread
//   takes them, checking each in order; the window closes at the last frame of all.
// Printed as the single-adapter figures are (bench_window.h), with the program named NAME-N
// and frames counting every adapter's.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace canalusb::qemu {

inline constexpr int MOST_ADAPTERS = 8;
inline constexpr int SCALING_BIT_RATES[MOST_ADAPTERS] = {500, 250, 125, 1000, 100, 50, 20, 10};

struct ScalingArguments {
  int adapters = 0;
  uint32_t frames = 0;
};

// ADAPTERS (1 to 8) and FRAMES (1 to 65,536: what an adapter's IN FIFO holds); prints the
// usage under program's name and answers false when they are not that.
bool parseScalingArguments(const char *program, int argc, char **argv, ScalingArguments *out);

// The serial of the guest's adapter numbered from 0.
std::string scalingSerial(int adapter);

// Moves the frames of one adapter, numbered from 0, on a thread of its own; true when all
// went through.
using AdapterWork = std::function<bool(int adapter)>;

// The transmit window and then the receive window; false (having said why on stderr) when
// one failed.
bool runScalingWindows(const char *program, const char *name, const ScalingArguments &arguments,
                       const AdapterWork &send, const AdapterWork &receive);

} // namespace canalusb::qemu
