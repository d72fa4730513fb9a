// canalMsg records as a test writes them, every byte defined (obid and padding zero).
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "canalusb/canal.h"

namespace canalusb::testing {

// The data bytes given, sizeData their number.
inline canalMsg canalMessage(uint32_t flags, uint32_t id, std::initializer_list<uint8_t> data,
                             uint32_t timestamp = 0) {
  canalMsg message;
  std::memset(&message, 0, sizeof message);
  message.flags = flags;
  message.id = id;
  message.sizeData = static_cast<uint8_t>(data.size());
  uint8_t at = 0;
  for (const uint8_t byte : data) {
    if (at < sizeof message.data) {
      message.data[at++] = byte;
    }
  }
  message.timestamp = timestamp;
  return message;
}

// All eight data bytes counting up from first, whatever sizeData says (it may exceed 8).
inline canalMsg countingMessage(uint32_t flags, uint32_t id, uint8_t sizeData, uint8_t first) {
  canalMsg message = canalMessage(flags, id, {});
  message.sizeData = sizeData;
  for (uint8_t i = 0; i < sizeof message.data; ++i) {
    message.data[i] = static_cast<uint8_t>(first + i);
  }
  return message;
}

} // namespace canalusb::testing
