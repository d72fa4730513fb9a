/*
 * Paces simulated CAN traffic in real time. Adapters put frames into their queues with transmit();
 * one scheduler thread, run(), picks the next frame by arbitration, keeps the bus busy for its
 * length and then delivers it to the other members. Phantoms add generated traffic, and a link
 * brings in other processes' frames through an inbox. mutex_ guards this shared state, and run()
 * lets go of it around link calls and deliveries. setInUse(true) starts the thread; stop() ends it
 * and empties the queues.
 */
#include "backends/sim/timed_bus.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "backends/sim/frame_bits.h"
#include "backends/sim/sim_adapter.h"

namespace canalusb::sim {
namespace {

// With other processes on the bus: how often the bit rates listened at here are looked at
// again, and announced even when they did not change.
constexpr auto LISTENER_POLL = std::chrono::milliseconds(50);
constexpr auto LISTENER_REFRESH = std::chrono::milliseconds(250);

BusClock::duration nanoseconds(uint64_t ns) {
  return std::chrono::duration_cast<BusClock::duration>(std::chrono::nanoseconds(ns));
}

// Mixes the time with the object's address so that buses in different processes are unlikely to
// share an id. remoteFrame() uses the id to skip this bus's own frames. Zero is never returned.
uint32_t makeMemberId(const void *bus) {
  const auto now = static_cast<uint64_t>(BusClock::now().time_since_epoch().count());
  const auto address = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(bus));
  const uint64_t mixed = (now * 0x9E3779B97F4A7C15ull) ^ (address >> 4) ^ (address << 29);
  const auto id = static_cast<uint32_t>(mixed ^ (mixed >> 32));
  return id == 0 ? 1 : id;
}

} // namespace

bool pacedBusRequested() {
  const char *timing = std::getenv("CANALUSB_SIM_TIMING");
  return timing != nullptr && std::strcmp(timing, "bus") == 0;
}

// queues_ is sized from members_, not from the moved-from parameter, so members_ must stay
// declared before it. Queue k belongs to member k.
TimedBus::TimedBus(std::vector<SimAdapter *> members, std::unique_ptr<PacedLink> link)
    : members_(std::move(members)), link_(std::move(link)), memberId_(makeMemberId(this)),
      queues_(members_.size()) {}

TimedBus::~TimedBus() {
  stop();
}

size_t TimedBus::indexOf(const SimAdapter &adapter) const {
  for (size_t k = 0; k < members_.size(); ++k) {
    if (members_[k] == &adapter) {
      return k;
    }
  }
  return members_.size();
}

void TimedBus::setInUse(bool inUse) {
  if (!inUse) {
    stop();
    return;
  }
  if (scheduler_.joinable()) {
    return;
  }
  if (link_) {
    link_->join(*this);
  }
  {
    platform::MutexLock lock(mutex_);
    running_ = true;
    stopping_ = false;
    busFreeAt_ = BusClock::now();
    announcedCount_ = 0;
    announcedAt_ = BusClock::time_point{};
  }
  try {
    scheduler_ = std::thread([this] { run(); });
  } catch (...) {
    // No thread: nothing is carried; writes are taken and dropped as by a stopped adapter.
    platform::MutexLock lock(mutex_);
    running_ = false;
  }
}

// Also run by the destructor, since destroying a joinable std::thread ends the program. Phantoms
// are kept and go on at the next start.
void TimedBus::stop() {
  {
    platform::MutexLock lock(mutex_);
    stopping_ = true;
    running_ = false;
    wake_.notifyAll();
    space_.notifyAll();
  }
  // Joined without mutex_, which run() needs to get out of its wait. The queues are emptied only
  // afterwards, when the scheduler no longer uses their front entries.
  if (scheduler_.joinable()) {
    scheduler_.join();
  }
  {
    platform::MutexLock lock(mutex_);
    for (TransmitQueue &queue : queues_) {
      queue.size = 0;
    }
    inboxSize_ = 0;
  }
  if (link_) {
    link_->sendListeners(memberId_, nullptr, 0);
    link_->leave();
  }
}

void TimedBus::membersChanged() {
  platform::MutexLock lock(mutex_);
  wake_.notifyOne();
}

// Waits about a millisecond at most for room and then drops the frames. A time-out of 0 would wait
// without limit.
void TimedBus::carry(const SimAdapter &sender, uint32_t bitKey, const BusFrame *frames,
                     uint32_t count) {
  (void)transmit(sender, bitKey, frames, count, 1);
}

// Queues all frames or none, and returns false only when the time-out passes without room. More
// frames than the queue can hold would never fit, so they are dropped at once and reported as
// taken.
bool TimedBus::transmit(const SimAdapter &sender, uint32_t bitKey, const BusFrame *frames,
                        uint32_t count, uint32_t timeoutMs) {
  const size_t index = indexOf(sender);
  if (index == members_.size() || count == 0 || count > TRANSMIT_QUEUE_FRAMES) {
    return true;
  }
  const auto deadline = BusClock::now() + std::chrono::milliseconds(timeoutMs);
  platform::MutexLock lock(mutex_);
  TransmitQueue &queue = queues_[index];
  for (;;) {
    // An adapter that no longer sends at this bit rate (stopped, unplugged, bus off)
    // discards the frames, as a stopped adapter discards what it is given.
    if (!running_ || sender.busKey() != bitKey) {
      return true;
    }
    if (TRANSMIT_QUEUE_FRAMES - queue.size >= count) {
      const auto now = BusClock::now();
      for (uint32_t k = 0; k < count; ++k) {
        queue.slots[(queue.head + queue.size) % TRANSMIT_QUEUE_FRAMES] =
            Pending{frames[k], bitKey, now};
        ++queue.size;
      }
      if (idle_) {
        wake_.notifyOne();
      }
      return true;
    }
    // On a time-out the conditions are tested again: if room appeared or the adapter stopped
    // meanwhile, the loop goes round and returns true instead.
    if (timeoutMs == 0) {
      space_.wait(mutex_);
    } else if (!space_.waitUntil(mutex_, deadline) && TRANSMIT_QUEUE_FRAMES - queue.size < count &&
               running_ && sender.busKey() == bitKey) {
      return false;
    }
  }
}

bool TimedBus::setPhantom(uint32_t node, uint32_t bitKey, const BusFrame &frame,
                          uint32_t framesPerSecond) {
  if (node >= PHANTOM_NODES || framesPerSecond > MAX_PHANTOM_RATE ||
      (framesPerSecond != 0 && bitKey == 0)) {
    return false;
  }
  platform::MutexLock lock(mutex_);
  Phantom &phantom = phantoms_[node];
  if (framesPerSecond == 0) {
    phantom.removedAt = std::min(phantom.removedAt, BusClock::now());
    wake_.notifyOne();
    return true;
  }
  phantom.frame = frame;
  std::memset(phantom.frame.bytes + 14, 0, 4);
  phantom.bitKey = bitKey;
  phantom.period = nanoseconds(1'000'000'000ull / framesPerSecond);
  phantom.nextDue = BusClock::now();
  phantom.removedAt = BusClock::time_point::max();
  wake_.notifyOne();
  return true;
}

// Two processes comparing the same claims must name the same winner: earlier start, then lower
// rank, then lower member id. With equal starts, rank 5 beats rank 9 whatever the ids.
bool TimedBus::Claim::beats(const Claim &other) const {
  if (start != other.start) {
    return start < other.start;
  }
  return rank != other.rank ? rank < other.rank : memberId < other.memberId;
}

void TimedBus::remoteFrame(uint32_t memberId, uint32_t bitKey, const BusFrame &frame,
                           BusClock::time_point start, BusClock::time_point end) {
  const Claim claim{start, end, arbitrationRank(frame), memberId};
  platform::MutexLock lock(mutex_);
  if (!running_ || memberId == memberId_) {
    return;
  }
  // The local frame loses the bus; run() sees lost_ after its wait and withdraws the frame.
  if (onAirValid_ && claim.overlaps(onAir_) && claim.beats(onAir_)) {
    lost_ = true;
    lostUntil_ = end;
  }
  busFreeAt_ = std::max(busFreeAt_, end);
  if (inboxSize_ == REMOTE_INBOX_FRAMES) {
    return; // far behind: the frame is lost, as by a receiver that cannot keep up
  }
  inbox_[(inboxHead_ + inboxSize_) % REMOTE_INBOX_FRAMES] =
      RemoteFrame{frame, bitKey, claim, false};
  ++inboxSize_;
  wake_.notifyOne();
}

void TimedBus::remoteListeners(uint32_t memberId, const uint32_t *bitKeys, uint32_t count) {
  const auto now = BusClock::now();
  platform::MutexLock lock(mutex_);
  // Each message replaces the member's whole list, so its old entries go first, and expired ones
  // with them. A count of 0 just removes the member.
  for (RemoteListener &entry : remote_) {
    if (entry.memberId == memberId || entry.expires <= now) {
      entry = RemoteListener{};
    }
  }
  for (uint32_t k = 0; k < count && k < REMOTE_LISTENER_KEYS; ++k) {
    if (bitKeys[k] == 0) {
      continue;
    }
    // A free entry, or else the one that expires first.
    RemoteListener *slot = &remote_[0];
    for (RemoteListener &entry : remote_) {
      if (entry.bitKey == 0) {
        slot = &entry;
        break;
      }
      if (entry.expires < slot->expires) {
        slot = &entry;
      }
    }
    *slot = RemoteListener{memberId, bitKeys[k], now + REMOTE_LISTENER_LIFETIME};
  }
}

// Works only while the frame is still in the inbox; the REMOTE_GRACE wait in deliverRemoteLocked()
// leaves time for it. The entry is marked, not removed, so the ring keeps its order.
void TimedBus::remoteWithdrawal(uint32_t memberId, BusClock::time_point start) {
  platform::MutexLock lock(mutex_);
  for (uint32_t k = 0; k < inboxSize_; ++k) {
    RemoteFrame &remote = inbox_[(inboxHead_ + k) % REMOTE_INBOX_FRAMES];
    if (remote.claim.memberId == memberId && remote.claim.start == start) {
      remote.withdrawn = true;
    }
  }
}

void TimedBus::dropSilentSendersLocked() {
  for (size_t k = 0; k < members_.size(); ++k) {
    TransmitQueue &queue = queues_[k];
    if (queue.size != 0 && members_[k]->busKey() != queue.front().bitKey) {
      queue.size = 0;
      space_.notifyAll();
    }
  }
}

// The lowest rank wins; ties go to the lower index, and to queues before phantoms. With the bus
// free at 100 and frames ready at 40 (rank 9) and 90 (rank 5), the start is 100 and rank 5 goes.
// With the bus free at 40, the first starts alone.
TimedBus::Choice TimedBus::chooseLocked() {
  // The earliest moment any frame is ready decides when the bus starts its next frame;
  // every frame ready by then takes part in arbitration.
  BusClock::time_point earliest = BusClock::time_point::max();
  for (const TransmitQueue &queue : queues_) {
    if (queue.size != 0) {
      earliest = std::min(earliest, queue.slots[queue.head].readyAt);
    }
  }
  for (Phantom &phantom : phantoms_) {
    if (phantom.bitKey != 0 && !phantom.activeAt(std::max(phantom.nextDue, busFreeAt_))) {
      phantom = Phantom{}; // removed before its next frame could start
    }
    if (phantom.bitKey != 0) {
      earliest = std::min(earliest, phantom.nextDue);
    }
  }
  Choice choice;
  if (earliest == BusClock::time_point::max()) {
    return choice;
  }
  choice.start = std::max(busFreeAt_, earliest);
  uint32_t bestRank = 0;
  for (size_t k = 0; k < queues_.size(); ++k) {
    const TransmitQueue &queue = queues_[k];
    if (queue.size == 0 || queue.slots[queue.head].readyAt > choice.start) {
      continue;
    }
    const uint32_t rank = arbitrationRank(queue.slots[queue.head].frame);
    if (!choice.found || rank < bestRank) {
      choice = Choice{true, k, false, choice.start};
      bestRank = rank;
    }
  }
  for (size_t k = 0; k < phantoms_.size(); ++k) {
    const Phantom &phantom = phantoms_[k];
    if (!phantom.activeAt(choice.start) || phantom.nextDue > choice.start) {
      continue;
    }
    const uint32_t rank = arbitrationRank(phantom.frame);
    if (!choice.found || rank < bestRank) {
      choice = Choice{true, k, true, choice.start};
      bestRank = rank;
    }
  }
  return choice;
}

// One other listener at the same bit rate is enough: an adapter, an active phantom or another
// process whose announcement has not expired. The sender cannot acknowledge itself.
bool TimedBus::acknowledgedLocked(uint32_t bitKey, size_t sender, BusClock::time_point now) {
  for (size_t k = 0; k < members_.size(); ++k) {
    if (k != sender && members_[k]->busKey() == bitKey) {
      return true;
    }
  }
  for (const Phantom &phantom : phantoms_) {
    if (phantom.bitKey == bitKey && phantom.activeAt(now)) {
      return true;
    }
  }
  for (const RemoteListener &entry : remote_) {
    if (entry.bitKey == bitKey && entry.expires > now) {
      return true;
    }
  }
  return false;
}

// Called with mutex_ released, so transmit() can go on meanwhile. A sender of members_.size(),
// used for phantom and remote frames, skips nobody.
void TimedBus::deliver(size_t sender, uint32_t bitKey, const BusFrame &frame,
                       BusClock::time_point end, bool acknowledged) {
  for (size_t k = 0; k < members_.size(); ++k) {
    if (k == sender) {
      continue;
    }
    const uint32_t listening = members_[k]->busKey();
    // A frame nobody acknowledged was cut short by its sender's error frame: only adapters
    // at another bit rate, which could not read it anyway, report it.
    if (acknowledged || (listening != 0 && listening != bitKey)) {
      (void)members_[k]->busReceive(bitKey, frame, end);
    }
  }
}

void TimedBus::deliverRemoteLocked(BusClock::time_point now) {
  while (inboxSize_ != 0 && inbox_[inboxHead_].claim.end + REMOTE_GRACE <= now) {
    // Copied and popped before the unlock, since remoteFrame() may add to the ring during
    // delivery. Frames from the link count as acknowledged because run() sends no others.
    const RemoteFrame remote = inbox_[inboxHead_];
    inboxHead_ = (inboxHead_ + 1) % REMOTE_INBOX_FRAMES;
    --inboxSize_;
    if (!remote.withdrawn) {
      mutex_.unlock();
      deliver(members_.size(), remote.bitKey, remote.frame, remote.claim.end, true);
      mutex_.lock();
    }
  }
}

void TimedBus::announceListenersLocked(BusClock::time_point now) {
  std::array<uint32_t, REMOTE_LISTENER_KEYS> keys{};
  uint32_t count = 0;
  auto add = [&](uint32_t key) {
    if (key != 0 && count < keys.size() &&
        std::find(keys.begin(), keys.begin() + count, key) == keys.begin() + count) {
      keys[count++] = key;
    }
  };
  for (const SimAdapter *member : members_) {
    add(member->busKey());
  }
  for (const Phantom &phantom : phantoms_) {
    if (phantom.activeAt(now)) {
      add(phantom.bitKey);
    }
  }
  std::sort(keys.begin(), keys.begin() + count);
  const bool changed = count != announcedCount_ ||
                       !std::equal(keys.begin(), keys.begin() + count, announced_.begin());
  // An unchanged list is repeated after 250 ms because receivers let entries expire.
  if (!changed && now - announcedAt_ < LISTENER_REFRESH) {
    return;
  }
  announced_ = keys;
  announcedCount_ = count;
  announcedAt_ = now;
  mutex_.unlock();
  link_->sendListeners(memberId_, keys.data(), count);
  mutex_.lock();
}

// Each pass either sleeps until something can happen or carries one frame from start to end. A
// queued frame is not popped before it has finished, so losing the bus leaves it in place to
// contend again.
void TimedBus::run() {
  platform::MutexLock lock(mutex_);
  while (!stopping_) {
    const auto now = BusClock::now();
    deliverRemoteLocked(now);
    if (link_) {
      announceListenersLocked(now);
    }
    // Must come before the choice, so that a frame from an adapter seen to have stopped cannot win
    // it.
    dropSilentSendersLocked();
    const Choice choice = chooseLocked();
    // A future start is not a commitment: after the wait the choice is made afresh, and a frame
    // queued meanwhile may win.
    if (!choice.found || choice.start > now) {
      BusClock::time_point wakeAt = BusClock::time_point::max();
      if (choice.found) {
        wakeAt = choice.start;
      }
      if (inboxSize_ != 0) {
        wakeAt = std::min(wakeAt, inbox_[inboxHead_].claim.end + REMOTE_GRACE);
      }
      if (link_) {
        wakeAt = std::min(wakeAt, now + LISTENER_POLL);
      }
      idle_ = true;
      if (wakeAt == BusClock::time_point::max()) {
        wake_.wait(mutex_);
      } else {
        (void)wake_.waitUntil(mutex_, wakeAt);
      }
      idle_ = false;
      continue;
    }

    // The chosen frame is on the bus from choice.start.
    const Pending sent = choice.phantom ? Pending{phantoms_[choice.sender].frame,
                                                  phantoms_[choice.sender].bitKey, now}
                                        : queues_[choice.sender].front();
    const size_t sender = choice.phantom ? members_.size() : choice.sender;
    const WireLength length = wireLength(sent.frame);
    const bool acknowledged = choice.phantom || acknowledgedLocked(sent.bitKey, sender, now);
    uint32_t bits = length.total;
    // Without an acknowledgement the frame ends in an error frame, and an error-passive sender
    // also waits before the next start. sender is a real member here, since phantom frames always
    // count as acknowledged.
    if (!acknowledged) {
      bits = length.throughAck + ERROR_FRAME_BITS +
             (members_[sender]->errorPassive() ? SUSPEND_TRANSMISSION_BITS : 0);
    }
    // Counted from the planned start, not from the clock, so late wake-ups do not add up: a start
    // at 1000 with a length of 200 ends at 1200 even if the thread woke at 1030.
    const auto end = choice.start + nanoseconds(bitsToNanoseconds(bits, sent.bitKey));
    busFreeAt_ = end;
    if (link_ && acknowledged) {
      onAir_ = Claim{choice.start, end, arbitrationRank(sent.frame), memberId_};
      onAirValid_ = true;
      lost_ = false;
      lock.unlock();
      link_->sendFrame(memberId_, sent.bitKey, sent.frame, choice.start, end);
      lock.lock();
    }
    while (!stopping_ && !lost_ && BusClock::now() < end) {
      (void)wake_.waitUntil(mutex_, end);
    }
    onAirValid_ = false;
    if (stopping_) {
      break;
    }
    if (lost_) {
      // Another process's frame holds the bus: this one waits for it and contends again.
      lost_ = false;
      busFreeAt_ = lostUntil_;
      lock.unlock();
      link_->sendWithdrawal(memberId_, choice.start);
      lock.lock();
      continue;
    }
    if (choice.phantom) {
      Phantom &phantom = phantoms_[choice.sender];
      // Keeps to the schedule but never before this frame's end, and missed turns are not made up:
      // due at 0 with period 10 and an end at 25, the next is due at 25, not 10.
      phantom.nextDue = std::max(phantom.nextDue + phantom.period, end);
    } else if (acknowledged) {
      // Only this thread removes entries while it runs, so the front is still the frame just sent.
      // An unacknowledged one stays there and is tried again.
      queues_[choice.sender].pop();
      space_.notifyAll();
    }
    lock.unlock();
    deliver(sender, sent.bitKey, sent.frame, end, acknowledged);
    if (!choice.phantom) {
      if (acknowledged) {
        members_[sender]->busTransmitted(sent.frame);
      } else {
        members_[sender]->busTransmitFailed();
      }
    }
    lock.lock();
  }
}

} // namespace canalusb::sim
