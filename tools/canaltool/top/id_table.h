// What top knows of one channel's traffic: a row per id (extended ids apart from standard
// ones) with its count, rate, period and last data, and the bits the frames took on the bus.
// The receive thread adds frames; the display thread takes snapshots. At most MAX_IDS rows
// are kept; frames of further ids are counted in the totals only.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "canalusb/canal.h"

namespace canaltool {

struct IdRow {
  std::uint32_t id = 0;
  bool extended = false;
  bool remote = false;
  std::uint64_t count = 0;
  double rate = 0;          // frames per second over the last rate window
  double periodMillis = -1; // between its last two frames by the adapter's clock; -1: one frame
  std::uint8_t length = 0;
  std::uint8_t data[8] = {};
  std::uint8_t changed = 0; // bit n: data byte n changed since the previous snapshot
  double ageSeconds = 0;    // since its last frame
};

struct ChannelTotals {
  std::uint64_t frames = 0;    // received, every id
  std::uint64_t bits = 0;      // on the bus, of those frames
  std::uint64_t untracked = 0; // frames of ids beyond MAX_IDS
};

class IdTable {
public:
  static constexpr size_t MAX_IDS = 4096;
  // Rates are measured over windows of about this length.
  static constexpr double RATE_WINDOW_SECONDS = 1.0;

  // A received frame at nowSeconds on a steady clock.
  void add(const canalMsg &message, double nowSeconds);
  // The rows, in id order (standard ids first), each marked with the bytes that changed since
  // the previous snapshot.
  std::vector<IdRow> snapshot(double nowSeconds);
  ChannelTotals totals();
  // Forgets every row; the totals go on.
  void clear();

private:
  struct Entry {
    IdRow row;
    double lastSeen = 0;
    std::uint32_t lastStamp = 0;
    std::uint8_t shownData[8] = {};
    std::uint64_t windowCount = 0;
    double windowStart = 0;
    bool measured = false; // a whole window has passed
  };

  std::mutex mutex_;
  std::map<std::uint64_t, Entry> entries_; // by extended flag, then id
  ChannelTotals totals_;
};

} // namespace canaltool
