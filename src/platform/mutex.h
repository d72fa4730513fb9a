// The driver's mutex: std::mutex with the attributes clang's thread-safety analysis reads,
// and, in debug builds, a record of its owner so that a function that requires the lock can
// assert that its caller holds it.
#pragma once

#include <atomic>
#include <cassert>
#include <mutex>
#include <thread>

#include "platform/thread_annotations.h"

namespace canalusb::platform {

class CAPABILITY("mutex") Mutex {
public:
  Mutex() = default;
  Mutex(const Mutex &) = delete;
  Mutex &operator=(const Mutex &) = delete;

  void lock() ACQUIRE() {
    mutex_.lock();
    noteOwner();
  }
  void unlock() RELEASE() {
    clearOwner();
    mutex_.unlock();
  }
  bool try_lock() TRY_ACQUIRE(true) {
    if (!mutex_.try_lock()) {
      return false;
    }
    noteOwner();
    return true;
  }
  // Tells the analysis that the caller holds the lock; checks it in debug builds.
  void assertHeld() const ASSERT_CAPABILITY(this) {
#ifndef NDEBUG
    assert(owner_.load(std::memory_order_relaxed) == std::this_thread::get_id());
#endif
  }

private:
  void noteOwner() {
#ifndef NDEBUG
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
#endif
  }
  void clearOwner() {
#ifndef NDEBUG
    owner_.store(std::thread::id(), std::memory_order_relaxed);
#endif
  }

  std::mutex mutex_;
#ifndef NDEBUG
  std::atomic<std::thread::id> owner_{};
#endif
};

// Holds a Mutex for the enclosing scope.
class SCOPED_CAPABILITY MutexLock {
public:
  explicit MutexLock(Mutex &mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock &) = delete;
  MutexLock &operator=(const MutexLock &) = delete;

private:
  Mutex &mutex_;
};

} // namespace canalusb::platform
