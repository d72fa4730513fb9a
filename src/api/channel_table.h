// The process-wide table that turns handles into channels.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/mutex.h"

namespace canalusb {

class Channel;

inline constexpr int32_t CHANNEL_HANDLE_BASE = 1681;
inline constexpr int32_t MAX_CHANNELS = 128;

class ChannelTable;

// Keeps a looked-up channel alive for the duration of one call: remove waits until every
// pin on a slot is gone before it destroys the channel.
class ChannelPin {
public:
  ChannelPin() = default;
  ChannelPin(const ChannelPin &) = delete;
  ChannelPin &operator=(const ChannelPin &) = delete;
  ChannelPin(ChannelPin &&other) noexcept : pins_(other.pins_), channel_(other.channel_) {
    other.pins_ = nullptr;
    other.channel_ = nullptr;
  }
  ~ChannelPin() { release(); }

  explicit operator bool() const { return channel_ != nullptr; }
  Channel *operator->() const { return channel_; }
  Channel *get() const { return channel_; }
  void release() {
    if (pins_ != nullptr) {
      pins_->fetch_sub(1, std::memory_order_acq_rel);
      pins_ = nullptr;
    }
    channel_ = nullptr;
  }

private:
  friend class ChannelTable;
  ChannelPin(std::atomic<uint32_t> *pins, Channel *channel) : pins_(pins), channel_(channel) {}
  std::atomic<uint32_t> *pins_ = nullptr;
  Channel *channel_ = nullptr;
};

// Slots go through: free -> reserved (add's or reserve's channel, invisible to get) ->
// published (get finds it) -> taken for close (invisible again, still occupied) -> free.
// Keeping a slot occupied until its channel is destroyed means a handle is never reissued
// while anything of the old channel lives, and only one caller can ever take a channel for
// close.
//
// Lock order: slotMutex is the outermost lock of the driver and is held only to claim or
// free a slot; never while waiting for pins, never around a channel's open or close.
class ChannelTable {
public:
  ChannelTable() = default;
  ChannelTable(const ChannelTable &) = delete;
  ChannelTable &operator=(const ChannelTable &) = delete;

  // Claims the lowest free slot for the channel without publishing it; its handle, or 0
  // when every slot is taken.
  int32_t reserve(Channel *channel) EXCLUDES(slotMutex);
  // Makes a reserved channel visible to get.
  void publish(int32_t handle);
  // reserve, then publish.
  int32_t add(Channel *channel) EXCLUDES(slotMutex);
  // The channel of the handle, pinned; empty for a handle that names no channel. No lock.
  ChannelPin get(int32_t handle);
  // Takes a published channel out of sight for its close; null for a handle that names no
  // channel, and for every caller but the first when several close one handle at once.
  Channel *takeForClose(int32_t handle);
  // Destroys the slot's channel, taken for close or never published, once no call holds it
  // pinned, and frees the slot.
  void release(int32_t handle) EXCLUDES(slotMutex);
  // takeForClose, then release when it took the channel.
  void remove(int32_t handle) EXCLUDES(slotMutex);

  // Serialises claiming and freeing slots; public so tests can hold it.
  platform::Mutex slotMutex;

private:
  struct Slot {
    std::atomic<Channel *> published{nullptr};
    std::atomic<uint32_t> pins{0};
  };
  static int32_t indexOf(int32_t handle);
  Slot slots_[MAX_CHANNELS];
  // The channel occupying each slot, from reserve until release.
  Channel *owners_[MAX_CHANNELS] GUARDED_BY(slotMutex) = {};
};

// The one table of the process, created when the library is loaded.
ChannelTable &channelTable();

} // namespace canalusb
