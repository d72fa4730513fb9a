// The simulated driver as the benchmarks drive it: loaded at run time and used only through
// its exports, as an application uses a driver, with its controls standing in for the
// adapter's side of the USB cable.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "canal_library.h"

namespace canalusb::bench {

using canalusb::testing::CanalLibrary;

// The one loaded simulated driver of this process.
CanalLibrary &simDriver();

// Replaces the simulated adapters by `count` fresh ones, serials SIM00001, SIM00002, ... and
// device ids 1, 2, ...; false while a channel is open.
bool useAdapters(int count);

// Serial text of adapter `index` (1-based).
std::string adapterSerial(int index);

// Open string for adapter `index` on a bus segment of its own: each adapter gets a distinct
// bit timing, so what one transmits reaches no other and nothing but the harness feeds it.
std::string soloOpenString(int index);

inline constexpr uint32_t FRAME_BYTES = 18;
inline constexpr uint32_t FRAMES_PER_PACKET = 3;

// One bulk IN packet as the adapter sends it: `frames` frames whose eight data bytes carry
// `stamp` in this machine's byte order, so a receiver can tell when it was injected.
struct InPacket {
  uint8_t bytes[FRAMES_PER_PACKET * FRAME_BYTES];
  uint32_t length;
};
InPacket makeInPacket(uint32_t frames, uint32_t id, uint64_t stamp);
uint64_t stampOf(const canalMsg &message);

// A frame to send: 8 data bytes, standard identifier.
canalMsg makeTxMessage(uint32_t id);

// Hands the packet to the adapter, retrying while its IN FIFO is full (the adapter would hold
// the data back). False when the adapter refuses it for good, or once `stop` is set.
bool injectPacket(const char *serial, const InPacket &packet,
                  const std::atomic<bool> *stop = nullptr);

// CanalBlockingReceive as an application loops on it: an answer of 8 (the wake-up was for a
// frame that was already taken) is asked again. Returns 0 or the first other answer.
int32_t receiveFrame(canalHandle handle, canalMsg *message, uint32_t timeoutMs);
// How many answers of 8 receiveFrame has asked again, in all threads so far.
uint64_t emptyAnswers();

// The adapter's count of frames it has put on the bus (wraps at 2^32).
uint32_t transmittedFrames(canalHandle handle);

// Each open or close pauses for the adapter (over half a second for a close); many channels
// are opened and closed concurrently so that the benchmarks spend their time measuring.
// Handles come back in the order of the strings; 0 for any that failed.
std::vector<canalHandle> openAll(const std::vector<std::string> &openStrings);
void closeAll(const std::vector<canalHandle> &handles);

} // namespace canalusb::bench
