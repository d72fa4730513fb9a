// The gadget adapter as the bare libusb-1.0 programs drive it, with no driver code between:
// found by its serial string, configured and started with the class requests (each followed
// by its result read-back), and frames moved one synchronous transfer at a time, 54-byte
// packets to bulk OUT 0x01 and 64-byte reads from bulk IN 0x81. Each call says what went
// wrong on stderr, under the program's name, and answers false (or null) then.
#pragma once

#include <libusb.h>

#include <cstdint>

#include "bench_window.h"

namespace canalusb::qemu {

// Prints what failed with libusb's name for result; always false.
bool bareFailed(const char *program, const char *what, int result);

// The adapter whose serial string is serial, opened with interface 0 claimed; null when none
// is. closeBareAdapter releases and closes it.
libusb_device_handle *openBareAdapter(const char *program, libusb_context *context,
                                      const char *serial = BENCH_SERIAL);
void closeBareAdapter(libusb_device_handle *handle);

// Configured at one of the bit rates the driver's open string takes (10, 20, 50, 100, 125,
// 250, 500 or 1000 kbit/s) with the driver's bit timing for it, then started.
bool startBareAdapter(const char *program, libusb_device_handle *handle, int bitRateKbps);
bool stopBareAdapter(const char *program, libusb_device_handle *handle);

// Frames 0 to frames - 1 (bench_window.h) written three to a packet; read and checked in
// order, every read ending at a packet's last frame (so frames 1 reads one packet of one).
bool writeBareFrames(const char *program, libusb_device_handle *handle, uint32_t frames);
bool readBareFrames(const char *program, libusb_device_handle *handle, uint32_t frames);
// writeBareFrames while one 64-byte read of bulk IN stays submitted, as a driver that listens
// while it sends keeps one; the handle's context must be the caller's alone, since its events
// are handled on this thread. The read is cancelled, and its end awaited, before it returns.
bool writeBareFramesListening(const char *program, libusb_context *context,
                              libusb_device_handle *handle, uint32_t frames);

} // namespace canalusb::qemu
