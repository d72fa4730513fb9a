// The same frames as qemu_bench_driver, moved by a bare libusb-1.0 program through the same
// gadget adapter: the floor the driver is measured against. It claims interface 0,
// configures and starts the adapter with the class requests, and per round writes FRAMES to
// bulk OUT 0x01 in 54-byte packets and reads FRAMES from bulk IN 0x81 in 64-byte reads, one
// synchronous transfer at a time, checking every identifier; then it times single frames each
// way and requests the firmware answers (bench_latency.h).
//   qemu_bench_bare FRAMES ROUNDS
#include <libusb.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bench_firmware.h"
#include "bench_latency.h"
#include "bench_window.h"

namespace {

using namespace canalusb::qemu;

constexpr const char *PROGRAM = "qemu_bench_bare";

constexpr uint16_t VENDOR_ID = 0x1209;
constexpr uint16_t PRODUCT_ID = 0x0001;
constexpr uint8_t OUT_ENDPOINT = 0x01;
constexpr uint8_t IN_ENDPOINT = 0x81;
constexpr uint8_t REQUEST_TYPE_OUT = 0x21;
constexpr uint8_t REQUEST_TYPE_IN = 0xA1;
constexpr uint8_t REQUEST_CONFIGURE = 0x01;
constexpr uint8_t REQUEST_DECONFIGURE = 0x02;
constexpr uint8_t REQUEST_START = 0x03;
constexpr uint8_t REQUEST_STOP = 0x04;
constexpr uint8_t REQUEST_READ_BACK = 0x20;
constexpr unsigned TIMEOUT_MS = 5000;
constexpr uint32_t FRAME_BYTES = 18;
constexpr uint32_t FRAMES_PER_PACKET = 3;

bool failed(const char *what, int result) {
  std::fprintf(stderr, "%s: %s: %s\n", PROGRAM, what, libusb_error_name(result));
  return false;
}

// The adapter whose serial string is BENCH_SERIAL, opened; null when none is.
libusb_device_handle *openAdapter(libusb_context *context) {
  libusb_device **devices = nullptr;
  const ssize_t count = libusb_get_device_list(context, &devices);
  libusb_device_handle *found = nullptr;
  for (ssize_t i = 0; i < count && found == nullptr; ++i) {
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(devices[i], &descriptor) != 0 ||
        descriptor.idVendor != VENDOR_ID || descriptor.idProduct != PRODUCT_ID) {
      continue;
    }
    libusb_device_handle *handle = nullptr;
    if (libusb_open(devices[i], &handle) != 0) {
      continue;
    }
    unsigned char serial[64] = {};
    if (libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, serial,
                                           sizeof serial) > 0 &&
        std::strcmp(reinterpret_cast<char *>(serial), BENCH_SERIAL) == 0) {
      found = handle;
    } else {
      libusb_close(handle);
    }
  }
  libusb_free_device_list(devices, 1);
  return found;
}

// A class request and its result read-back; true when the adapter accepted it.
bool request(libusb_device_handle *handle, uint8_t code, uint8_t *data, uint16_t length) {
  const int sent =
      libusb_control_transfer(handle, REQUEST_TYPE_OUT, code, 0, 0, data, length, TIMEOUT_MS);
  if (sent != length) {
    return failed("class request", sent < 0 ? sent : LIBUSB_ERROR_IO);
  }
  uint8_t result = 0xFF;
  const int read = libusb_control_transfer(handle, REQUEST_TYPE_IN, REQUEST_READ_BACK, 0, 0,
                                           &result, 1, TIMEOUT_MS);
  return read == 1 && result == 0;
}

void encodeFrame(uint32_t number, uint8_t *out) {
  const uint32_t id = benchFrameId(number);
  out[0] = 1; // extended
  out[1] = static_cast<uint8_t>(id >> 24);
  out[2] = static_cast<uint8_t>(id >> 16);
  out[3] = static_cast<uint8_t>(id >> 8);
  out[4] = static_cast<uint8_t>(id);
  out[5] = 8;
  std::memset(out + 6, 0, 12);
  std::memcpy(out + 6, &number, sizeof number);
}

uint32_t decodeId(const uint8_t *frame) {
  return ((uint32_t{frame[1]} << 24) | (uint32_t{frame[2]} << 16) | (uint32_t{frame[3]} << 8) |
          frame[4]) &
         0x1FFFFFFF;
}

bool transmitRound(libusb_device_handle *handle, uint32_t frames, int round) {
  uint32_t target = 0;
  if (!transmitTarget(PROGRAM, frames, &target)) {
    return false;
  }
  const BenchWindow window;
  uint8_t packet[FRAMES_PER_PACKET * FRAME_BYTES];
  for (uint32_t number = 0; number < frames;) {
    uint32_t inPacket = 0;
    for (; inPacket < FRAMES_PER_PACKET && number < frames; ++inPacket, ++number) {
      encodeFrame(number, packet + inPacket * FRAME_BYTES);
    }
    const int length = static_cast<int>(inPacket * FRAME_BYTES);
    int written = 0;
    const int result =
        libusb_bulk_transfer(handle, OUT_ENDPOINT, packet, length, &written, TIMEOUT_MS);
    if (result != 0 || written != length) {
      return failed("bulk OUT", result != 0 ? result : LIBUSB_ERROR_IO);
    }
  }
  if (!awaitTransmitted(PROGRAM, target)) {
    return false;
  }
  window.report("bare", "transmit", round, frames);
  return true;
}

bool receiveRound(libusb_device_handle *handle, uint32_t frames, int round) {
  const BenchWindow window;
  if (!feedFrames(PROGRAM, frames)) {
    return false;
  }
  uint8_t packet[64];
  for (uint32_t number = 0; number < frames;) {
    int got = 0;
    const int result =
        libusb_bulk_transfer(handle, IN_ENDPOINT, packet, sizeof packet, &got, TIMEOUT_MS);
    if (result != 0) {
      return failed("bulk IN", result);
    }
    for (int at = 0; at + static_cast<int>(FRAME_BYTES) <= got; at += FRAME_BYTES, ++number) {
      if (decodeId(packet + at) != benchFrameId(number)) {
        std::fprintf(stderr, "%s: frame %u has id %u\n", PROGRAM, number, decodeId(packet + at));
        return false;
      }
    }
  }
  window.report("bare", "receive", round, frames);
  return true;
}

bool latencyRound(libusb_device_handle *handle) {
  LatencySamples received;
  LatencySamples transmitted;
  uint8_t packet[64];
  for (int sample = 0; sample < LATENCY_SAMPLES; ++sample) {
    const bool fed = received.time([&] {
      int got = 0;
      return feedFrames(PROGRAM, 1) &&
             libusb_bulk_transfer(handle, IN_ENDPOINT, packet, sizeof packet, &got, TIMEOUT_MS) ==
                 0 &&
             got == static_cast<int>(FRAME_BYTES) && decodeId(packet) == benchFrameId(0);
    });
    uint32_t target = 0;
    if (!fed || !transmitTarget(PROGRAM, 1, &target)) {
      return failed("one frame", LIBUSB_ERROR_IO);
    }
    if (!transmitted.time([&] {
          encodeFrame(0, packet);
          int written = 0;
          return libusb_bulk_transfer(handle, OUT_ENDPOINT, packet, FRAME_BYTES, &written,
                                      TIMEOUT_MS) == 0 &&
                 written == static_cast<int>(FRAME_BYTES) && awaitTransmitted(PROGRAM, target);
        })) {
      return failed("one frame", LIBUSB_ERROR_IO);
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
  uint8_t packet[64];
  for (int sample = 0; sample < LATENCY_SAMPLES; ++sample) {
    if (!answered.time([&] {
          encodeFrame(0, packet);
          int moved = 0;
          return libusb_bulk_transfer(handle, OUT_ENDPOINT, packet, FRAME_BYTES, &moved,
                                      TIMEOUT_MS) == 0 &&
                 moved == static_cast<int>(FRAME_BYTES) &&
                 libusb_bulk_transfer(handle, IN_ENDPOINT, packet, sizeof packet, &moved,
                                      TIMEOUT_MS) == 0 &&
                 moved == static_cast<int>(FRAME_BYTES) && decodeId(packet) == benchFrameId(0);
        })) {
      return failed("request", LIBUSB_ERROR_IO);
    }
  }
  answered.report("bare", "request");
  return setAnswering(PROGRAM, false);
}

bool run(libusb_device_handle *handle, const BenchArguments &arguments) {
  // Any valid bit timing: no other adapter is started, so the frames reach no one.
  uint8_t timing[9] = {13, 2, 1, 0, 6, 0, 0, 0, 0};
  if (!request(handle, REQUEST_CONFIGURE, timing, sizeof timing) ||
      !request(handle, REQUEST_START, nullptr, 0)) {
    std::fprintf(stderr, "%s: the adapter refused to start\n", PROGRAM);
    return false;
  }
  bool ok = true;
  for (int round = 1; ok && round <= arguments.rounds; ++round) {
    ok = transmitRound(handle, arguments.frames, round) &&
         receiveRound(handle, arguments.frames, round);
  }
  ok = ok && latencyRound(handle) && requestRound(handle);
  return request(handle, REQUEST_STOP, nullptr, 0) &&
         request(handle, REQUEST_DECONFIGURE, nullptr, 0) && ok;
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
    failed("libusb_init", result);
    return 1;
  }
  libusb_device_handle *handle = openAdapter(context);
  bool ok = handle != nullptr;
  if (!ok) {
    std::fprintf(stderr, "%s: no adapter %s\n", PROGRAM, BENCH_SERIAL);
  } else if (const int claimed = libusb_claim_interface(handle, 0); claimed != 0) {
    ok = failed("claim interface 0", claimed);
  } else {
    ok = run(handle, arguments);
    libusb_release_interface(handle, 0);
  }
  if (handle != nullptr) {
    libusb_close(handle);
  }
  libusb_exit(context);
  return ok ? 0 : 1;
}
