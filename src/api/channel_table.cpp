#include "api/channel_table.h"

#include <chrono>
#include <thread>

#include "channel/channel.h"
#include "platform/fork_guard.h"

namespace canalusb {

int32_t ChannelTable::indexOf(int32_t handle) {
  const int64_t index = int64_t{handle} - CHANNEL_HANDLE_BASE;
  return (index < 0 || index >= MAX_CHANNELS) ? -1 : static_cast<int32_t>(index);
}

int32_t ChannelTable::reserve(Channel *channel) {
  platform::MutexLock lock(slotMutex);
  for (int32_t i = 0; i < MAX_CHANNELS; ++i) {
    if (owners_[i] == nullptr) {
      owners_[i] = channel;
      return i + CHANNEL_HANDLE_BASE;
    }
  }
  return 0;
}

void ChannelTable::publish(int32_t handle) {
  const int32_t index = indexOf(handle);
  if (index < 0) {
    return;
  }
  Slot &slot = slots_[index];
  Channel *owner = nullptr;
  {
    platform::MutexLock lock(slotMutex);
    owner = owners_[index];
  }
  slot.published.store(owner, std::memory_order_seq_cst);
}

int32_t ChannelTable::add(Channel *channel) {
  const int32_t handle = reserve(channel);
  if (handle != 0) {
    publish(handle);
  }
  return handle;
}

ChannelPin ChannelTable::get(int32_t handle) {
  const int32_t index = indexOf(handle);
  if (index < 0) {
    return {};
  }
  // A child after fork inherits the parent's channels without their threads: none is found.
  if (platform::inForkedChild()) {
    return {};
  }
  Slot &slot = slots_[index];
  // A slot without a channel, or one being closed, is left alone: a call that pinned it only
  // to find it empty would hold up the release, which waits for the pin count to reach 0,
  // and callers that keep calling a closing handle could keep it above 0 for ever.
  if (slot.published.load(std::memory_order_seq_cst) == nullptr) {
    return {};
  }
  // Pin, then look again: release waits for the pins to drain only after the pointer is
  // cleared, so a pin taken after that sees null and one taken before keeps the channel.
  slot.pins.fetch_add(1, std::memory_order_seq_cst);
  Channel *channel = slot.published.load(std::memory_order_seq_cst);
  if (channel == nullptr) {
    slot.pins.fetch_sub(1, std::memory_order_acq_rel);
    return {};
  }
  return ChannelPin(&slot.pins, channel);
}

Channel *ChannelTable::takeForClose(int32_t handle) {
  const int32_t index = indexOf(handle);
  if (index < 0) {
    return nullptr;
  }
  return slots_[index].published.exchange(nullptr, std::memory_order_seq_cst);
}

void ChannelTable::release(int32_t handle) {
  const int32_t index = indexOf(handle);
  if (index < 0) {
    return;
  }
  Slot &slot = slots_[index];
  // Calls still inside the channel have been woken by its close; let them leave. The slot
  // stays occupied meanwhile, so nothing else can claim it.
  while (slot.pins.load(std::memory_order_seq_cst) != 0) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  Channel *owner = nullptr;
  {
    platform::MutexLock lock(slotMutex);
    owner = owners_[index]; // changes only here once the slot is claimed
  }
  delete owner;
  platform::MutexLock lock(slotMutex);
  owners_[index] = nullptr;
}

void ChannelTable::remove(int32_t handle) {
  if (takeForClose(handle) != nullptr) {
    release(handle);
  }
}

} // namespace canalusb
