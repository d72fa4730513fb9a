// The firmware's part in a benchmark turn, through its control channel: the transmit count a
// turn must reach, waiting for it, and feeding frames to be received. Each says what went
// wrong on stderr, under the program's name, and answers false then. The adapter is the
// benchmark's own unless a serial is given.
#pragma once

#include <cstdint>

#include "bench_window.h"

namespace canalusb::qemu {

// The adapter's transmit count once frames more have left it.
bool transmitTarget(const char *program, uint32_t frames, uint32_t *target,
                    const char *serial = BENCH_SERIAL);
bool awaitTransmitted(const char *program, uint32_t target, const char *serial = BENCH_SERIAL);
// frames numbered frames (bench_window.h) into the adapter's IN FIFO, at once.
bool feedFrames(const char *program, uint32_t frames, const char *serial = BENCH_SERIAL);
// Answering, every frame the adapter transmits comes back from the bus at once.
bool setAnswering(const char *program, bool answering);

} // namespace canalusb::qemu
