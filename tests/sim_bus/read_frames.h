// Reading an adapter's IN pipe frame by frame, as the receive worker would.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

#include "backends/sim/sim_adapter.h"

namespace canalusb::sim::testing {

// The next count frames to arrive, in order; fewer if they do not come within patience.
// Each read waits up to waitMs; token holds 1 while the reads are wanted.
inline std::vector<std::vector<uint8_t>> readFrames(SimAdapter &adapter,
                                                    const std::atomic<uint64_t> &token,
                                                    size_t count, uint32_t waitMs,
                                                    std::chrono::steady_clock::duration patience) {
  std::vector<std::vector<uint8_t>> frames;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (frames.size() < count && std::chrono::steady_clock::now() < deadline) {
    uint8_t packet[MAX_PACKET_BYTES];
    const TransferOutcome outcome = adapter.read(packet, sizeof packet, waitMs, token, 1);
    for (uint32_t at = 0; outcome.status == TransferStatus::Ok && at < outcome.transferred;
         at += FRAME_BYTES) {
      frames.emplace_back(packet + at, packet + at + FRAME_BYTES);
    }
  }
  return frames;
}

} // namespace canalusb::sim::testing
