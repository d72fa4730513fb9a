#include "top/id_table.h"

#include <algorithm>
#include <cstring>

#include "common/bus_load.h"

namespace canaltool {
namespace {

constexpr std::uint32_t ID_MASK = 0x1FFFFFFF;
constexpr double MICROS_PER_MILLI = 1000.0;

std::uint64_t keyOf(std::uint32_t id, bool extended) {
  return (std::uint64_t{extended} << 32) | id;
}

} // namespace

void IdTable::add(const canalMsg &message, double nowSeconds) {
  const bool extended = (message.flags & CANAL_IDFLAG_EXTENDED) != 0;
  const std::uint32_t id = message.id & ID_MASK;
  const std::lock_guard<std::mutex> lock(mutex_);
  ++totals_.frames;
  totals_.bits += frameBits(message);
  auto found = entries_.find(keyOf(id, extended));
  if (found == entries_.end()) {
    if (entries_.size() >= MAX_IDS) {
      ++totals_.untracked;
      return;
    }
    found = entries_.emplace(keyOf(id, extended), Entry{}).first;
    found->second.row.id = id;
    found->second.row.extended = extended;
    // The first window starts with the id's first frame, which it does not count.
    found->second.windowStart = nowSeconds;
    found->second.windowCount = 1;
  }
  Entry &entry = found->second;
  IdRow &row = entry.row;
  if (row.count > 0) {
    // The adapter's clock wraps in 32 bits; the unsigned difference stays right across it.
    row.periodMillis =
        static_cast<std::uint32_t>(message.timestamp - entry.lastStamp) / MICROS_PER_MILLI;
  }
  ++row.count;
  entry.lastStamp = message.timestamp;
  entry.lastSeen = nowSeconds;
  row.remote = (message.flags & CANAL_IDFLAG_RTR) != 0;
  row.length = std::min<std::uint8_t>(message.sizeData, 8);
  std::memcpy(row.data, message.data, sizeof row.data);
}

std::vector<IdRow> IdTable::snapshot(double nowSeconds) {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::vector<IdRow> rows;
  rows.reserve(entries_.size());
  for (auto &[key, entry] : entries_) {
    IdRow &row = entry.row;
    const double window = nowSeconds - entry.windowStart;
    // Until a whole window has passed, the rate is that of the part seen so far.
    if (window > 0 && (window >= RATE_WINDOW_SECONDS || !entry.measured)) {
      row.rate = static_cast<double>(row.count - entry.windowCount) / window;
    }
    if (window >= RATE_WINDOW_SECONDS) {
      entry.windowCount = row.count;
      entry.windowStart = nowSeconds;
      entry.measured = true;
    }
    row.changed = 0;
    for (unsigned i = 0; i < row.length && !row.remote; ++i) {
      if (row.data[i] != entry.shownData[i]) {
        row.changed |= static_cast<std::uint8_t>(1u << i);
      }
    }
    std::memcpy(entry.shownData, row.data, sizeof row.data);
    // A frame taken after the caller read its clock counts as just seen.
    row.ageSeconds = std::max(0.0, nowSeconds - entry.lastSeen);
    rows.push_back(row);
  }
  return rows;
}

ChannelTotals IdTable::totals() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return totals_;
}

void IdTable::clear() {
  const std::lock_guard<std::mutex> lock(mutex_);
  entries_.clear();
}

} // namespace canaltool
