/*
 * Wraps the simulated driver's exports for the benchmarks: it names and resets adapters, builds
 * packets and messages, and opens, feeds and closes channels. Its driver calls go through one
 * library object, loaded on first use. useAdapters has to come before the opens, since the open
 * strings name adapters by the serials it registers. The tally of empty answers is shared by all
 * receiving threads.
 */
#include "sim_rig.h"

#include <cstdio>
#include <cstring>
#include <thread>

namespace canalusb::bench {

CanalLibrary &simDriver() {
  static CanalLibrary library(CANALUSB_SIM_LIBRARY);
  return library;
}

std::string adapterSerial(int index) {
  char text[16];
  std::snprintf(text, sizeof text, "SIM%05d", index);
  return text;
}

bool useAdapters(int count) {
  // A count of 2 gives SIM00001:1,SIM00002:2.
  std::string list;
  for (int i = 1; i <= count; ++i) {
    if (i > 1) {
      list += ',';
    }
    list += adapterSerial(i);
    list += ':';
    list += std::to_string(i);
  }
  return simDriver().simReset(list.c_str()) == 0;
}

// Index 1 gives 1;SIM00001;0;14;5;4;101.
std::string soloOpenString(int index) {
  // tseg1 14, tseg2 5, sjw 4: 20 quanta per bit; the prescaler sets each adapter apart.
  return std::to_string(index) + ";" + adapterSerial(index) + ";0;14;5;4;" +
         std::to_string(100 + index);
}

// frames must not exceed FRAMES_PER_PACKET, or the loop writes past the packet's bytes.
InPacket makeInPacket(uint32_t frames, uint32_t id, uint64_t stamp) {
  InPacket packet{};
  packet.length = frames * FRAME_BYTES;
  for (uint32_t k = 0; k < frames; ++k) {
    uint8_t *frame = packet.bytes + k * FRAME_BYTES;
    // The identifier goes in high byte first: 0x321 becomes 00 00 03 21.
    frame[1] = static_cast<uint8_t>(id >> 24);
    frame[2] = static_cast<uint8_t>(id >> 16);
    frame[3] = static_cast<uint8_t>(id >> 8);
    frame[4] = static_cast<uint8_t>(id);
    frame[5] = 8;
    std::memcpy(frame + 6, &stamp, sizeof stamp);
  }
  return packet;
}

uint64_t stampOf(const canalMsg &message) {
  uint64_t stamp = 0;
  std::memcpy(&stamp, message.data, sizeof stamp);
  return stamp;
}

canalMsg makeTxMessage(uint32_t id) {
  canalMsg message;
  std::memset(&message, 0, sizeof message);
  message.id = id;
  message.sizeData = 8;
  return message;
}

bool injectPacket(const char *serial, const InPacket &packet, const std::atomic<bool> *stop) {
  for (;;) {
    const int result = simDriver().simInject(serial, packet.bytes, packet.length);
    if (result == 0) {
      return true;
    }
    // Only -2 is retried. The stop flag is read after a failed attempt, so a packet is tried at
    // least once even when stop is already set.
    if (result != -2 || (stop != nullptr && stop->load(std::memory_order_relaxed))) {
      return false;
    }
    std::this_thread::yield();
  }
}

namespace {
std::atomic<uint64_t> emptyAnswerCount{0};
} // namespace

int32_t receiveFrame(canalHandle handle, canalMsg *message, uint32_t timeoutMs) {
  int32_t result = simDriver().blockingReceive(handle, message, timeoutMs);
  while (result == CANAL_ERROR_FIFO_EMPTY) {
    emptyAnswerCount.fetch_add(1, std::memory_order_relaxed);
    // Each retry gets the full time-out again, so the call can last longer than timeoutMs.
    result = simDriver().blockingReceive(handle, message, timeoutMs);
  }
  return result;
}

uint64_t emptyAnswers() {
  return emptyAnswerCount.load(std::memory_order_relaxed);
}

uint32_t transmittedFrames(canalHandle handle) {
  canalStatistics statistics{};
  if (simDriver().getStatistics(handle, &statistics) != CANAL_ERROR_SUCCESS) {
    return 0;
  }
  return statistics.cntTransmitFrames;
}

std::vector<canalHandle> openAll(const std::vector<std::string> &openStrings) {
  std::vector<canalHandle> handles(openStrings.size(), 0);
  std::vector<std::thread> openers;
  openers.reserve(openStrings.size());
  for (size_t i = 0; i < openStrings.size(); ++i) {
    // Each thread writes only its own slot of a vector that no longer grows, so no lock is needed;
    // i is copied because the loop goes on changing it.
    openers.emplace_back([&, i] { handles[i] = simDriver().open(openStrings[i].c_str(), 0); });
  }
  for (std::thread &opener : openers) {
    opener.join();
  }
  return handles;
}

void closeAll(const std::vector<canalHandle> &handles) {
  std::vector<std::thread> closers;
  closers.reserve(handles.size());
  for (canalHandle handle : handles) {
    // Zero marks a failed open, so the result of openAll can be passed here as it is.
    if (handle != 0) {
      closers.emplace_back([handle] { simDriver().close(handle); });
    }
  }
  for (std::thread &closer : closers) {
    closer.join();
  }
}

} // namespace canalusb::bench
