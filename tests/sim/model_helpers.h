// Small helpers that speak to an AdapterModel as the host does.
#pragma once

#include <cstdint>
#include <vector>

#include "backends/sim/adapter_model.h"

namespace canalusb::sim::testing {

// An OUT request with its data stage; returns the read-back result that follows it.
inline uint8_t sendRequest(AdapterModel &model, uint8_t request, std::vector<uint8_t> data = {}) {
  ControlSetup setup{REQUEST_TYPE_OUT, request, 0, 0, static_cast<uint16_t>(data.size())};
  (void)model.handleControl(setup, data.empty() ? nullptr : data.data(),
                            static_cast<uint32_t>(data.size()));
  uint8_t result = 0xEE;
  ControlSetup readBack{REQUEST_TYPE_IN, REQUEST_GET_LAST_RESULT, 0, 0, 1};
  (void)model.handleControl(readBack, &result, 1);
  return result;
}

// An IN request asking for length bytes; returns what was moved.
inline std::vector<uint8_t> queryRequest(AdapterModel &model, uint8_t request, uint16_t length) {
  std::vector<uint8_t> buffer(length, 0xEE);
  ControlSetup setup{REQUEST_TYPE_IN, request, 0, 0, length};
  const ControlOutcome outcome = model.handleControl(setup, buffer.data(), length);
  buffer.resize(outcome.stalled ? 0 : outcome.transferred);
  return buffer;
}

inline uint8_t readBack(AdapterModel &model) {
  return queryRequest(model, REQUEST_GET_LAST_RESULT, 1).at(0);
}

// Configure for 500 kbit/s (tseg1 14, tseg2 5, sjw 4, prescaler 5) with the given flags.
inline std::vector<uint8_t> configureBlock(uint8_t tseg1 = 14, uint8_t tseg2 = 5,
                                           uint16_t prescaler = 5, uint32_t flags = 0) {
  return {tseg1,
          tseg2,
          4,
          static_cast<uint8_t>(prescaler >> 8),
          static_cast<uint8_t>(prescaler),
          static_cast<uint8_t>(flags >> 24),
          static_cast<uint8_t>(flags >> 16),
          static_cast<uint8_t>(flags >> 8),
          static_cast<uint8_t>(flags)};
}

inline void startModel(AdapterModel &model, std::vector<uint8_t> block = configureBlock()) {
  (void)sendRequest(model, REQUEST_CONFIGURE, std::move(block));
  (void)sendRequest(model, REQUEST_START);
}

// A bus frame: flags, identifier, length byte, data bytes 0x10 + k, timestamp 0.
inline BusFrame makeFrame(uint32_t id, uint8_t length = 8, uint8_t flags = 0) {
  BusFrame frame{};
  frame.bytes[0] = flags;
  frame.bytes[1] = static_cast<uint8_t>(id >> 24);
  frame.bytes[2] = static_cast<uint8_t>(id >> 16);
  frame.bytes[3] = static_cast<uint8_t>(id >> 8);
  frame.bytes[4] = static_cast<uint8_t>(id);
  frame.bytes[5] = length;
  for (uint8_t k = 0; k < 8; ++k) {
    frame.bytes[6 + k] = static_cast<uint8_t>(0x10 + k);
  }
  return frame;
}

inline uint32_t frameId(const uint8_t *frame) {
  return (uint32_t{frame[1]} << 24) | (uint32_t{frame[2]} << 16) | (uint32_t{frame[3]} << 8) |
         frame[4];
}

inline uint32_t frameTimestamp(const uint8_t *frame) {
  return (uint32_t{frame[14]} << 24) | (uint32_t{frame[15]} << 16) | (uint32_t{frame[16]} << 8) |
         frame[17];
}

} // namespace canalusb::sim::testing
