/*
 * Puts a lock, blocking reads and bus traffic around the adapter model. Transfers from the host
 * enter through control, write and read; frames from the bus enter through deliverFromBus or
 * busReceive and wake a reader waiting in read. Changes to the model happen under mutex_, and
 * publishLocked or a store to freeSlots_ then refreshes the atomics that are read without it.
 * Calls out to the bus are made after the lock is released, because the bus may call back into
 * this or another adapter.
 */
#include "backends/sim/sim_adapter.h"

#include <chrono>
#include <cstring>

#include "backends/sim/sim_bus.h"

namespace canalusb::sim {

SimAdapter::SimAdapter(AdapterConfig config, std::u16string interfacePath)
    : serialText_(config.serialText), interfacePath_(std::move(interfacePath)),
      model_(std::move(config)) {
  publishLocked(); // nothing else can see the adapter yet
}

// The pacing answer is kept here, so write can read it without the lock; this is why the bus must
// be attached before any transfer starts.
void SimAdapter::attachBus(Bus *bus) {
  bus_ = bus;
  pacedBus_ = bus != nullptr && bus->paced();
}

// The relaxed values are independent hints: a reader without the lock may see a new key beside an
// old slot count, so decisions that matter are taken again under mutex_.
void SimAdapter::publishLocked() {
  unplugged_.store(model_.unplugged());
  busKey_.store(model_.busBitKey(), std::memory_order_relaxed);
  freeSlots_.store(model_.inFifoFreeSlots(), std::memory_order_relaxed);
  errorPassive_.store(model_.errorState() == ErrorState::Passive, std::memory_order_relaxed);
}

// Compares the published key with the one read before the change, so changes that leave the key
// alone do not disturb the bus.
void SimAdapter::tellBusIfKeyChanged(uint32_t keyBefore) {
  if (bus_ != nullptr && busKey_.load(std::memory_order_relaxed) != keyBefore) {
    bus_->membersChanged();
  }
}

TransferOutcome SimAdapter::control(const ControlSetup &setup, uint8_t *data, uint32_t length,
                                    uint32_t generation) {
  platform::MutexLock lock(mutex_);
  // The generation is compared under the lock, where replug also changes it, so a transfer cannot
  // slip from one plug generation into the next.
  if (model_.unplugged() || generation != generation_.load(std::memory_order_relaxed)) {
    return {TransferStatus::Unplugged, 0};
  }
  const uint32_t keyBefore = model_.busBitKey();
  const ControlOutcome outcome = model_.handleControl(setup, data, length);
  publishLocked();
  // Released early because membersChanged must not run with this adapter's lock held.
  lock.unlock();
  tellBusIfKeyChanged(keyBefore);
  if (outcome.stalled) {
    return {TransferStatus::Stalled, 0};
  }
  return {TransferStatus::Ok, outcome.transferred};
}

TransferOutcome SimAdapter::write(const uint8_t *bytes, uint32_t length, uint32_t timeoutMs,
                                  uint32_t generation) {
  BusFrame frames[MAX_FRAMES_PER_PACKET];
  uint32_t count = 0;
  uint32_t bitKey = 0;
  const bool paced = pacedBus_;
  {
    platform::MutexLock lock(mutex_);
    if (model_.unplugged() || generation != generation_.load(std::memory_order_relaxed)) {
      return {TransferStatus::Unplugged, 0};
    }
    // The frames and the key are taken under one lock, so they belong to the same state of the
    // model even if the adapter is reconfigured before they are sent.
    count = model_.takeOutPacket(bytes, length, frames, !paced);
    bitKey = model_.busBitKey();
  }
  // Delivered outside this adapter's lock: two adapters sending to each other never hold
  // both locks.
  if (count == 0 || bitKey == 0 || bus_ == nullptr) {
    return {TransferStatus::Ok, length};
  }
  if (!paced) {
    bus_->carry(*this, bitKey, frames, count);
  } else if (!bus_->transmit(*this, bitKey, frames, count, timeoutMs)) {
    return {TransferStatus::TimedOut, 0};
  }
  return {TransferStatus::Ok, length};
}

TransferOutcome SimAdapter::read(uint8_t *buffer, uint32_t length, uint32_t timeoutMs,
                                 const std::atomic<uint64_t> &token, uint64_t handle,
                                 uint32_t generation) {
  // Fixed once, before the loop, so a wakeup that brings no packet does not restart the timeout.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  platform::MutexLock lock(mutex_);
  for (;;) {
    // The order matters: an unplugged adapter or a freed interface ends the read even when packets
    // are still queued.
    if (model_.unplugged() || generation != generation_.load(std::memory_order_relaxed)) {
      return {TransferStatus::Unplugged, 0};
    }
    if (token.load() != handle) {
      return {TransferStatus::Cancelled, 0};
    }
    if (model_.hasInPacket()) {
      if (length >= MAX_PACKET_BYTES) {
        uint32_t moved = 0;
        (void)model_.nextInPacket(buffer, &moved);
        freeSlots_.store(model_.inFifoFreeSlots(), std::memory_order_relaxed);
        return {TransferStatus::Ok, moved};
      }
      // A buffer shorter than the packet gets its first bytes; the rest is lost.
      uint8_t packet[MAX_PACKET_BYTES];
      uint32_t moved = 0;
      (void)model_.nextInPacket(packet, &moved);
      freeSlots_.store(model_.inFifoFreeSlots(), std::memory_order_relaxed);
      moved = moved < length ? moved : length;
      if (moved != 0) {
        std::memcpy(buffer, packet, moved);
      }
      return {TransferStatus::Ok, moved};
    }
    // Counted under the lock that the wait releases, so a deliverer holding the lock sees this
    // reader and knows to notify.
    ++waitingReaders_;
    bool timedOut = false;
    if (timeoutMs == 0) {
      inReady_.wait(mutex_);
    } else {
      timedOut = !inReady_.waitUntil(mutex_, deadline);
    }
    --waitingReaders_;
    // A timeout counts only if nothing else happened meanwhile. A packet that came in just at the
    // deadline sends the loop round once more and is returned.
    if (timedOut && !model_.hasInPacket() && !model_.unplugged() &&
        generation == generation_.load(std::memory_order_relaxed) && token.load() == handle) {
      return {TransferStatus::TimedOut, 0};
    }
  }
}

void SimAdapter::deliverFromBus(uint32_t bitKey, const BusFrame *frames, uint32_t count) {
  bool wake = false;
  {
    platform::MutexLock lock(mutex_);
    // The bus looked at the key without the lock, so it may have changed since.
    if (model_.busBitKey() != bitKey) {
      return;
    }
    bool stored = false;
    for (uint32_t k = 0; k < count; ++k) {
      // deliverFrame stands on the left so that it runs for each frame; the other way round, ||
      // would skip the rest once one was stored.
      stored = model_.deliverFrame(frames[k]) || stored;
    }
    freeSlots_.store(model_.inFifoFreeSlots(), std::memory_order_relaxed);
    wake = stored && waitingReaders_ != 0;
  }
  // Notified after the lock is released, so the woken reader does not block on it at once.
  if (wake) {
    inReady_.notifyOne();
  }
}

InjectResult SimAdapter::inject(const uint8_t *bytes, uint32_t length) {
  // A full FIFO is refused without contending for the lock with the reader that drains it.
  if (length <= MAX_PACKET_BYTES && !unplugged_.load() &&
      freeSlots_.load(std::memory_order_relaxed) < InFifo::slotsFor(length)) {
    return InjectResult::FifoFull;
  }
  bool wake = false;
  InjectResult result;
  {
    platform::MutexLock lock(mutex_);
    result = model_.injectPacket(bytes, length);
    freeSlots_.store(model_.inFifoFreeSlots(), std::memory_order_relaxed);
    wake = result == InjectResult::Queued && waitingReaders_ != 0;
  }
  if (wake) {
    inReady_.notifyOne();
  }
  return result;
}

void SimAdapter::forceResult(uint8_t request, uint8_t code) {
  platform::MutexLock lock(mutex_);
  model_.forceResult(request, code);
}

void SimAdapter::unplug() {
  uint32_t keyBefore = 0;
  {
    platform::MutexLock lock(mutex_);
    keyBefore = model_.busBitKey();
    model_.unplug();
    publishLocked();
    // All readers are woken, not one, since each has to return Unplugged.
    inReady_.notifyAll();
  }
  tellBusIfKeyChanged(keyBefore);
}

bool SimAdapter::replug() {
  platform::MutexLock lock(mutex_);
  if (!model_.unplugged()) {
    return false;
  }
  model_.powerUp();
  // A plain load and store suffice, as writers hold mutex_. A reader that slept through both
  // unplug and replug finds the number changed and still returns Unplugged.
  generation_.store(generation_.load() + 1);
  publishLocked();
  inReady_.notifyAll();
  return true;
}

void SimAdapter::busTransmitted(const BusFrame &frame) {
  platform::MutexLock lock(mutex_);
  model_.transmitSucceeded(frame);
  publishLocked();
}

void SimAdapter::busTransmitFailed() {
  platform::MutexLock lock(mutex_);
  model_.transmitFailed();
  publishLocked();
}

bool SimAdapter::busReceive(uint32_t bitKey, const BusFrame &frame,
                            std::chrono::steady_clock::time_point endedAt) {
  bool stored = false;
  bool wake = false;
  {
    platform::MutexLock lock(mutex_);
    // Three cases: key 0 takes no part and changes nothing, the frame's own key stores it and
    // counts a success, and another key yields an error frame and counts a failure.
    const uint32_t listening = model_.busBitKey();
    if (listening == 0) {
      return false;
    }
    if (listening == bitKey) {
      stored = model_.deliverFrameAt(frame, endedAt);
      model_.receiveSucceeded();
    } else {
      model_.deliverErrorFrameAt(endedAt);
      model_.receiveFailed();
    }
    publishLocked();
    // Asks for a waiting packet rather than for stored, because an error frame must wake a reader
    // too, although the result is then false.
    wake = model_.hasInPacket() && waitingReaders_ != 0;
  }
  if (wake) {
    inReady_.notifyOne();
  }
  return stored;
}

// New counters may change the bit key, so the bus is told just as after a control request.
void SimAdapter::setErrorCounters(ErrorCounters counters) {
  uint32_t keyBefore = 0;
  {
    platform::MutexLock lock(mutex_);
    keyBefore = model_.busBitKey();
    model_.setErrorCounters(counters);
    publishLocked();
  }
  tellBusIfKeyChanged(keyBefore);
}

ErrorCounters SimAdapter::errorCounters() const {
  platform::MutexLock lock(mutex_);
  return model_.errorCounters();
}

// The caller must change the token first. Taking the lock closes the gap between a reader's token
// check and its wait, where a notification would otherwise be lost.
void SimAdapter::wakeReaders() {
  platform::MutexLock lock(mutex_);
  inReady_.notifyAll();
}

} // namespace canalusb::sim
