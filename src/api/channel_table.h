// The process-wide table that turns handles into channels.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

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

class ChannelTable {
public:
  ChannelTable() = default;
  ChannelTable(const ChannelTable &) = delete;
  ChannelTable &operator=(const ChannelTable &) = delete;

  // Registers the channel in the lowest free slot; its handle, or 0 when every slot is taken.
  int32_t add(Channel *channel);
  // The channel of the handle, pinned; empty for a handle that names no channel. No lock.
  ChannelPin get(int32_t handle);
  // Frees the slot and destroys its channel once no call holds it pinned.
  void remove(int32_t handle);

  // Serialises add and remove; public so tests can hold it.
  std::mutex slotMutex;

private:
  struct Slot {
    std::atomic<Channel *> channel{nullptr};
    std::atomic<uint32_t> pins{0};
  };
  static int32_t indexOf(int32_t handle);
  Slot slots_[MAX_CHANNELS];
};

// The one table of the process, created when the library is loaded.
ChannelTable &channelTable();

} // namespace canalusb
