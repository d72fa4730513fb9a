// A blocking receive as an application loops on it: CANAL_ERROR_FIFO_EMPTY means the receive
// event was left set by a message an earlier call already took, so it waits again, for what
// is left of the limit.
#pragma once

#include <chrono>
#include <cstdint>

#include "canalusb/canal.h"

namespace canalusb::testing {

inline int32_t receiveWithin(decltype(&::CanalBlockingReceive) blockingReceive, canalHandle handle,
                             canalMsg *message, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  int32_t result = CANAL_ERROR_FIFO_EMPTY;
  while (result == CANAL_ERROR_FIFO_EMPTY) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      break;
    }
    result = blockingReceive(handle, message, static_cast<uint32_t>(left.count()));
  }
  return result;
}

} // namespace canalusb::testing
