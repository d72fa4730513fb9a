// libcanalusb.so moving frames through the first gadget adapter of the test guest. Each
// round sends FRAMES (queued with CanalSend as fast as it takes them; the window closes when
// the firmware has transmitted the last one) and receives FRAMES (fed by the firmware; the
// window closes at the last CanalBlockingReceive); then it times single frames each way and
// requests the firmware answers (bench_latency.h).
//   qemu_bench_driver FRAMES ROUNDS
#include <cstdio>
#include <cstring>
#include <string>

#include "bench_firmware.h"
#include "bench_latency.h"
#include "bench_window.h"
#include "canalusb/canal.h"

namespace {

using namespace canalusb::qemu;

constexpr const char *PROGRAM = "qemu_bench_driver";

// The wait applies to each CanalBlockingReceive call, so it bounds the gap before a single frame
// and not the length of a round.
constexpr uint32_t RECEIVE_WAIT_MS = 5000;

// The number goes into both the identifier and, in the host's byte order, the first four data
// bytes; the other four stay zero from the value-initialisation. Up to the 65,536 frames allowed
// here the 29-bit mask changes nothing, so id and number are equal.
canalMsg benchMessage(uint32_t number) {
  canalMsg message{};
  message.flags = CANAL_IDFLAG_EXTENDED;
  message.id = benchFrameId(number);
  message.sizeData = 8;
  std::memcpy(message.data, &number, sizeof number);
  return message;
}

bool transmitRound(canalHandle handle, uint32_t frames, int round) {
  // The target has to be taken before the first send, since awaitTransmitted later waits for it,
  // and before the window opens, so that asking for it is not measured.
  uint32_t target = 0;
  if (!transmitTarget(PROGRAM, frames, &target)) {
    return false;
  }
  const BenchWindow window;
  for (uint32_t number = 0; number < frames; ++number) {
    const canalMsg message = benchMessage(number);
    if (const int32_t result = CanalSend(handle, &message); result != CANAL_ERROR_SUCCESS) {
      std::fprintf(stderr, "%s: CanalSend answered %d\n", PROGRAM, result);
      return false;
    }
  }
  // CanalSend's success means only that the frame was queued, so the window stays open until the
  // firmware has transmitted the last one.
  if (!awaitTransmitted(PROGRAM, target)) {
    return false;
  }
  window.report("driver", "transmit", round, frames);
  return true;
}

bool receiveRound(canalHandle handle, uint32_t frames, int round) {
  // Unlike the transmit window, this one opens before the firmware is addressed: the feed
  // command's own time is part of the figure.
  const BenchWindow window;
  if (!feedFrames(PROGRAM, frames)) {
    return false;
  }
  for (uint32_t number = 0; number < frames; ++number) {
    canalMsg message{};
    const int32_t result = CanalBlockingReceive(handle, &message, RECEIVE_WAIT_MS);
    // The identifier must equal the loop counter, so a lost, repeated or reordered frame ends the
    // round at the first mismatch.
    if (result != CANAL_ERROR_SUCCESS || message.id != benchFrameId(number)) {
      std::fprintf(stderr, "%s: frame %u: result %d, id %u\n", PROGRAM, number, result, message.id);
      return false;
    }
  }
  window.report("driver", "receive", round, frames);
  return true;
}

bool latencyRound(canalHandle handle) {
  LatencySamples received;
  LatencySamples transmitted;
  for (int sample = 0; sample < LATENCY_SAMPLES; ++sample) {
    const bool fed = received.time([&] {
      canalMsg message{};
      return feedFrames(PROGRAM, 1) &&
             CanalBlockingReceive(handle, &message, RECEIVE_WAIT_MS) == CANAL_ERROR_SUCCESS &&
             message.id == benchFrameId(0);
    });
    // Each sample needs a fresh target, taken between the two timed calls so that neither includes
    // it.
    uint32_t target = 0;
    if (!fed || !transmitTarget(PROGRAM, 1, &target)) {
      return false;
    }
    const canalMsg message = benchMessage(0);
    if (!transmitted.time([&] {
          return CanalSend(handle, &message) == CANAL_ERROR_SUCCESS &&
                 awaitTransmitted(PROGRAM, target);
        })) {
      return false;
    }
  }
  received.report("driver", "receive");
  transmitted.report("driver", "transmit");
  return true;
}

bool requestRound(canalHandle handle) {
  if (!setAnswering(PROGRAM, true)) {
    return false;
  }
  LatencySamples answered;
  const canalMsg request = benchMessage(0);
  // A request goes out only after the previous answer has arrived, so each sample is one full
  // round trip.
  for (int sample = 0; sample < LATENCY_SAMPLES; ++sample) {
    if (!answered.time([&] {
          canalMsg answer{};
          return CanalSend(handle, &request) == CANAL_ERROR_SUCCESS &&
                 CanalBlockingReceive(handle, &answer, RECEIVE_WAIT_MS) == CANAL_ERROR_SUCCESS &&
                 answer.id == request.id;
        })) {
      std::fprintf(stderr, "%s: no answer to request %d\n", PROGRAM, sample);
      return false;
    }
  }
  answered.report("driver", "request");
  return setAnswering(PROGRAM, false);
}

} // namespace

int main(int argc, char **argv) {
  BenchArguments arguments;
  if (!parseBenchArguments(argc, argv, &arguments)) {
    std::fputs("usage: qemu_bench_driver FRAMES ROUNDS\n", stderr);
    return 2;
  }
  // The string is "1;SIM00001;500": device id, serial and bit rate.
  const canalHandle handle = CanalOpen((std::string("1;") + BENCH_SERIAL + ";500").c_str(), 0);
  if (handle == 0) {
    std::fprintf(stderr, "%s: CanalOpen failed\n", PROGRAM);
    return 1;
  }
  bool ok = true;
  for (int round = 1; ok && round <= arguments.rounds; ++round) {
    ok = transmitRound(handle, arguments.frames, round) &&
         receiveRound(handle, arguments.frames, round);
  }
  ok = ok && latencyRound(handle) && requestRound(handle);
  // The channel is closed after a failed round too, and a failed close alone is enough to make the
  // exit status 1.
  const int32_t closed = CanalClose(handle);
  return ok && closed == CANAL_ERROR_SUCCESS ? 0 : 1;
}
