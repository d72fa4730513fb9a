// One simulated adapter as the platform sees it: the adapter model behind its own mutex,
// and the waiting that bulk IN reads need. Readers wait on a condition variable and are
// notified only when one is actually waiting. A few facts about the model are mirrored in
// atomics after every change, so that the bus can pass over adapters that do not listen
// and a busy injector can see a full FIFO, both without taking the lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "backends/sim/adapter_model.h"
#include "platform/mutex.h"

namespace canalusb::sim {

class Bus;

enum class TransferStatus { Ok, Stalled, Unplugged, TimedOut, Cancelled };

struct TransferOutcome {
  TransferStatus status;
  uint32_t transferred;
};

class SimAdapter {
public:
  SimAdapter(AdapterConfig config, std::u16string interfacePath);
  SimAdapter(const SimAdapter &) = delete;
  SimAdapter &operator=(const SimAdapter &) = delete;

  // Set once, before the adapter is used; the bus that carries what it transmits.
  void attachBus(Bus *bus);

  // Immutable after construction: safe without the lock.
  const std::string &serialText() const { return serialText_; }
  const std::u16string &interfacePath() const { return interfacePath_; }

  // Every transfer names the plug generation its interface was opened in: one opened before
  // the adapter was last unplugged and plugged in again sees it unplugged for good.
  TransferOutcome control(const ControlSetup &setup, uint8_t *data, uint32_t length,
                          uint32_t generation = 0);
  // Bulk OUT: the frames go to the bus while the adapter is started. Completes at once,
  // except on a paced bus, where it waits up to timeoutMs (0: without limit) for room in
  // the adapter's transmit queue and then fails with TimedOut, sending nothing.
  TransferOutcome write(const uint8_t *bytes, uint32_t length, uint32_t timeoutMs = 0,
                        uint32_t generation = 0);
  // Bulk IN: waits up to timeoutMs (0: without limit) for a packet. Ends early with
  // Cancelled once token no longer holds handle (the interface was freed).
  TransferOutcome read(uint8_t *buffer, uint32_t length, uint32_t timeoutMs,
                       const std::atomic<uint64_t> &token, uint64_t handle,
                       uint32_t generation = 0);

  // Frames from the bus, stored only while this adapter listens at bitKey.
  void deliverFromBus(uint32_t bitKey, const BusFrame *frames, uint32_t count);
  InjectResult inject(const uint8_t *bytes, uint32_t length);
  void forceResult(uint8_t request, uint8_t code);
  void unplug();
  // An unplugged adapter comes back powered up fresh, in a new plug generation; false when
  // it was not unplugged.
  bool replug();
  bool unplugged() const { return unplugged_.load(); }
  uint32_t generation() const { return generation_.load(); }

  // The paced bus reports what became of each frame.
  void busTransmitted(const BusFrame &frame);
  void busTransmitFailed();
  // A frame that ended on the bus at endedAt: stored while this adapter listens at bitKey
  // (true then), an error frame while it listens at another bit rate, nothing otherwise.
  bool busReceive(uint32_t bitKey, const BusFrame &frame,
                  std::chrono::steady_clock::time_point endedAt);
  void setErrorCounters(ErrorCounters counters);
  ErrorCounters errorCounters() const;
  // The bit key the adapter listens and sends at, 0 while it takes no part (a hint).
  uint32_t busKey() const { return busKey_.load(std::memory_order_relaxed); }
  bool errorPassive() const { return errorPassive_.load(std::memory_order_relaxed); }
  // True when the adapter currently listens at bitKey (a hint; delivery checks again).
  bool listensAt(uint32_t bitKey) const {
    return busKey_.load(std::memory_order_relaxed) == bitKey;
  }
  // Wakes every waiting reader so that it looks at its interface again.
  void wakeReaders();

  // Runs fn(model) under the lock; for tests and inspection.
  template <typename Fn> void withModel(Fn &&fn) {
    uint32_t keyBefore = 0;
    {
      platform::MutexLock lock(mutex_);
      keyBefore = model_.busBitKey();
      fn(model_);
      publishLocked();
    }
    tellBusIfKeyChanged(keyBefore);
  }

private:
  void publishLocked() REQUIRES(mutex_);
  // Called without the lock after a change that may have moved the adapter on or off the bus.
  void tellBusIfKeyChanged(uint32_t keyBefore);

  const std::string serialText_;
  const std::u16string interfacePath_;
  Bus *bus_ = nullptr;
  bool pacedBus_ = false; // set with bus_
  // Below the channel's locks and the platform's adapter-set lock; above nothing: what an
  // adapter sends goes to the bus after this lock is released, so two adapters' locks are
  // never held together.
  mutable platform::Mutex mutex_;
  platform::ConditionVariable inReady_;
  uint32_t waitingReaders_ GUARDED_BY(mutex_) = 0;
  AdapterModel model_ GUARDED_BY(mutex_);
  std::atomic<bool> unplugged_{false};
  std::atomic<uint32_t> generation_{0}; // changed under mutex_ only
  std::atomic<uint32_t> busKey_{0};
  std::atomic<uint32_t> freeSlots_{0};
  std::atomic<bool> errorPassive_{false};
};

} // namespace canalusb::sim
