#include "api/channel_table.h"

#include <chrono>
#include <thread>

#include "channel/channel.h"

namespace canalusb {

int32_t ChannelTable::indexOf(int32_t handle) {
  const int64_t index = int64_t{handle} - CHANNEL_HANDLE_BASE;
  return (index < 0 || index >= MAX_CHANNELS) ? -1 : static_cast<int32_t>(index);
}

int32_t ChannelTable::add(Channel *channel) {
  std::lock_guard<std::mutex> lock(slotMutex);
  for (int32_t i = 0; i < MAX_CHANNELS; ++i) {
    if (slots_[i].channel.load(std::memory_order_acquire) == nullptr) {
      slots_[i].channel.store(channel, std::memory_order_release);
      return i + CHANNEL_HANDLE_BASE;
    }
  }
  return 0;
}

ChannelPin ChannelTable::get(int32_t handle) {
  const int32_t index = indexOf(handle);
  if (index < 0) {
    return {};
  }
  Slot &slot = slots_[index];
  // Pin first, then look: remove clears the pointer before it waits for the pins to drain,
  // so a pin taken after that sees null and one taken before keeps the channel alive.
  slot.pins.fetch_add(1, std::memory_order_seq_cst);
  Channel *channel = slot.channel.load(std::memory_order_seq_cst);
  if (channel == nullptr) {
    slot.pins.fetch_sub(1, std::memory_order_acq_rel);
    return {};
  }
  return ChannelPin(&slot.pins, channel);
}

void ChannelTable::remove(int32_t handle) {
  const int32_t index = indexOf(handle);
  if (index < 0) {
    return;
  }
  std::lock_guard<std::mutex> lock(slotMutex);
  Slot &slot = slots_[index];
  Channel *channel = slot.channel.exchange(nullptr, std::memory_order_seq_cst);
  if (channel == nullptr) {
    return;
  }
  // Calls still inside the channel have been woken by its close; let them leave.
  while (slot.pins.load(std::memory_order_seq_cst) != 0) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  delete channel;
}

} // namespace canalusb
