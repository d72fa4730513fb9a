// The paced bus (CANALUSB_SIM_TIMING=bus): a virtual CAN bus that carries one frame at a
// time, each for its length on the wire (frame_bits.h) at its bit rate.
//
// - Each adapter has a transmit queue of TRANSMIT_QUEUE_FRAMES; a bulk OUT write waits for
//   room in it, so a sender is held to what the bus carries.
// - When the bus is free, of the frames ready (queue heads, phantom nodes' frames) the one
//   with the lowest arbitration rank goes next. An adapter sends its own frames in order.
// - A frame that no other node at its bit rate acknowledges (a started adapter of this or
//   another process, or a phantom node) is an acknowledgement error: the sender's transmit
//   counter rises by 8 and it sends the frame again after the error frame; once bus off,
//   its queue is dropped. An acknowledged frame is stored by every adapter listening at its
//   bit rate, stamped with the moment it ended on the bus; adapters started at another bit
//   rate get an error frame instead and count a receive error.
// - Bus time is the steady clock, which every process of the machine shares. With
//   CANALUSB_SIM_BUS the processes tell each other each frame as it starts (so a frame of
//   another process keeps the bus busy here too) and the bit rates they listen at (so their
//   adapters acknowledge). A sender whose frame on the bus meets one of another process that
//   overlaps it and started first (or at the same moment and wins arbitration, or else has
//   the lower member id) withdraws its own, tells the others so, and sends it again later,
//   as after a lost arbitration. A frame of another process reaches the adapters here
//   REMOTE_GRACE after its end, unless it was withdrawn by then; it is stamped with its end.
//   Announcements that arrive later than that (a machine too busy to run the bus's threads
//   for milliseconds) can let two frames overlap, or a withdrawn one arrive once more.
//
// A scheduling thread runs while the bus is in use (from the first device file opened to
// the last one closed).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "backends/sim/sim_bus.h"
#include "platform/mutex.h"

namespace canalusb::sim {

inline constexpr uint32_t TRANSMIT_QUEUE_FRAMES = 64;
inline constexpr uint32_t PHANTOM_NODES = 8;
// A phantom node sends at most this many frames per second.
inline constexpr uint32_t MAX_PHANTOM_RATE = 1'000'000;
// Frames of other processes waiting for their end on the bus, at most.
inline constexpr uint32_t REMOTE_INBOX_FRAMES = 256;
// Bit rates of other processes, at most, and how long an announcement of one holds.
inline constexpr uint32_t REMOTE_LISTENER_KEYS = 16;
inline constexpr auto REMOTE_LISTENER_LIFETIME = std::chrono::milliseconds(1000);
// How long after its end a frame of another process is held back for a withdrawal.
inline constexpr auto REMOTE_GRACE = std::chrono::milliseconds(5);

using BusClock = std::chrono::steady_clock;

class TimedBus;

// What the paced bus tells the other processes that share it, and hears from them.
class PacedLink {
public:
  virtual ~PacedLink() = default;
  // Starts hearing the others; their news reaches bus.remoteFrame and bus.remoteListeners
  // from a thread of the link's own, until leave.
  virtual void join(TimedBus &bus) = 0;
  virtual void leave() = 0;
  virtual void sendFrame(uint32_t memberId, uint32_t bitKey, const BusFrame &frame,
                         BusClock::time_point start, BusClock::time_point end) = 0;
  // memberId names this bus among those of every process.
  virtual void sendListeners(uint32_t memberId, const uint32_t *bitKeys, uint32_t count) = 0;
  // The frame this member announced at start is withdrawn.
  virtual void sendWithdrawal(uint32_t memberId, BusClock::time_point start) = 0;
};

class TimedBus final : public Bus {
public:
  // link: the other processes, or null for a bus of this process alone.
  TimedBus(std::vector<SimAdapter *> members, std::unique_ptr<PacedLink> link);
  TimedBus(const TimedBus &) = delete;
  TimedBus &operator=(const TimedBus &) = delete;
  ~TimedBus() override;

  void carry(const SimAdapter &sender, uint32_t bitKey, const BusFrame *frames,
             uint32_t count) override;
  void setInUse(bool inUse) override;
  void membersChanged() override;
  bool paced() const override { return true; }
  bool transmit(const SimAdapter &sender, uint32_t bitKey, const BusFrame *frames, uint32_t count,
                uint32_t timeoutMs) override;

  // Phantom node `node` sends frame (its timestamp ignored) at bitKey, framesPerSecond times
  // a second; 0 removes it. False for a node or rate out of range.
  bool setPhantom(uint32_t node, uint32_t bitKey, const BusFrame &frame,
                  uint32_t framesPerSecond) override;

  // From the link: a frame another process puts on the bus, and the bit rates it listens at.
  void remoteFrame(uint32_t memberId, uint32_t bitKey, const BusFrame &frame,
                   BusClock::time_point start, BusClock::time_point end);
  // An announcement replaces what the same member announced before; it holds for
  // REMOTE_LISTENER_LIFETIME unless renewed.
  void remoteListeners(uint32_t memberId, const uint32_t *bitKeys, uint32_t count);
  void remoteWithdrawal(uint32_t memberId, BusClock::time_point start);

private:
  struct Pending {
    BusFrame frame;
    uint32_t bitKey;
    BusClock::time_point readyAt;
  };
  struct TransmitQueue {
    std::array<Pending, TRANSMIT_QUEUE_FRAMES> slots;
    uint32_t head = 0;
    uint32_t size = 0;
    Pending &front() { return slots[head]; }
    void pop() {
      head = (head + 1) % TRANSMIT_QUEUE_FRAMES;
      --size;
    }
  };
  struct Phantom {
    BusFrame frame{};
    uint32_t bitKey = 0; // 0: no phantom
    BusClock::duration period{};
    BusClock::time_point nextDue{};
    // When it was removed: a scheduler that decides late still lets it start frames before.
    BusClock::time_point removedAt = BusClock::time_point::max();
    bool activeAt(BusClock::time_point when) const { return bitKey != 0 && when < removedAt; }
  };
  // A frame's hold on the bus, as every process of a shared bus compares them.
  struct Claim {
    BusClock::time_point start{};
    BusClock::time_point end{};
    uint32_t rank = 0;
    uint32_t memberId = 0;
    bool overlaps(const Claim &other) const { return start < other.end && other.start < end; }
    bool beats(const Claim &other) const;
  };
  struct RemoteFrame {
    BusFrame frame;
    uint32_t bitKey;
    Claim claim;
    bool withdrawn;
  };
  struct RemoteListener {
    uint32_t memberId = 0;
    uint32_t bitKey = 0; // 0: a free entry
    BusClock::time_point expires{};
  };
  // The frame that goes next: a member's queue head (sender < members_.size()) or a phantom's.
  struct Choice {
    bool found = false;
    size_t sender = 0;
    bool phantom = false;
    BusClock::time_point start{};
  };

  void run();
  void stop();
  void dropSilentSendersLocked() REQUIRES(mutex_);
  Choice chooseLocked() REQUIRES(mutex_);
  bool acknowledgedLocked(uint32_t bitKey, size_t sender, BusClock::time_point now)
      REQUIRES(mutex_);
  // Both let go of the lock while they hand frames on, and take it again.
  void deliverRemoteLocked(BusClock::time_point now) REQUIRES(mutex_);
  void announceListenersLocked(BusClock::time_point now) REQUIRES(mutex_);
  void deliver(size_t sender, uint32_t bitKey, const BusFrame &frame, BusClock::time_point end,
               bool acknowledged);
  size_t indexOf(const SimAdapter &adapter) const;

  const std::vector<SimAdapter *> members_;
  const std::unique_ptr<PacedLink> link_;
  const uint32_t memberId_;
  // Taken by senders after their adapter's lock is released, and by the scheduling thread,
  // which releases it before it speaks to any adapter or to the link.
  mutable platform::Mutex mutex_;
  platform::ConditionVariable wake_;  // the scheduler: a frame queued, news, or stop
  platform::ConditionVariable space_; // senders: room in a queue, or a queue dropped
  std::vector<TransmitQueue> queues_ GUARDED_BY(mutex_);
  std::array<Phantom, PHANTOM_NODES> phantoms_ GUARDED_BY(mutex_);
  std::array<RemoteFrame, REMOTE_INBOX_FRAMES> inbox_ GUARDED_BY(mutex_);
  uint32_t inboxHead_ GUARDED_BY(mutex_) = 0;
  uint32_t inboxSize_ GUARDED_BY(mutex_) = 0;
  std::array<RemoteListener, REMOTE_LISTENER_KEYS> remote_ GUARDED_BY(mutex_);
  std::array<uint32_t, REMOTE_LISTENER_KEYS> announced_ GUARDED_BY(mutex_){};
  uint32_t announcedCount_ GUARDED_BY(mutex_) = 0;
  BusClock::time_point announcedAt_ GUARDED_BY(mutex_){};
  BusClock::time_point busFreeAt_ GUARDED_BY(mutex_){};
  // The frame of this process on the bus now, and whether a frame of another process took
  // the bus from it.
  Claim onAir_ GUARDED_BY(mutex_){};
  bool onAirValid_ GUARDED_BY(mutex_) = false;
  bool lost_ GUARDED_BY(mutex_) = false;
  BusClock::time_point lostUntil_ GUARDED_BY(mutex_){};
  bool running_ GUARDED_BY(mutex_) = false;
  bool stopping_ GUARDED_BY(mutex_) = false;
  bool idle_ GUARDED_BY(mutex_) = false; // the scheduler waits for a frame to be queued
  std::thread scheduler_;
};

// The timing the environment asks for: true when CANALUSB_SIM_TIMING is "bus".
bool pacedBusRequested();

} // namespace canalusb::sim
