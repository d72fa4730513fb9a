// The driver's mutex: std::mutex with the attributes clang's thread-safety analysis reads,
// and, in debug builds, a record of its owner so that a function that requires the lock can
// assert that its caller holds it.
#pragma once

#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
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
  friend class ConditionVariable;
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

// Holds a Mutex for the enclosing scope; unlock and lock let go of it for a stretch (a call
// that must not run under it) and take it again.
class SCOPED_CAPABILITY MutexLock {
public:
  explicit MutexLock(Mutex &mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) {
      mutex_.unlock();
    }
  }
  MutexLock(const MutexLock &) = delete;
  MutexLock &operator=(const MutexLock &) = delete;

  void unlock() RELEASE() {
    mutex_.unlock();
    held_ = false;
  }
  void lock() ACQUIRE() {
    mutex_.lock();
    held_ = true;
  }

private:
  Mutex &mutex_;
  bool held_ = true;
};

// A condition variable over Mutex. The caller holds the mutex, as the analysis checks, and
// tests its condition in a loop around wait (the loop keeps the guarded reads inside the
// function the analysis sees): spurious wake-ups happen.
class ConditionVariable {
public:
  ConditionVariable() = default;
  ConditionVariable(const ConditionVariable &) = delete;
  ConditionVariable &operator=(const ConditionVariable &) = delete;

  void notifyOne() { cv_.notify_one(); }
  void notifyAll() { cv_.notify_all(); }
  // Releases the mutex while it waits; holds it again when it returns.
  void wait(Mutex &mutex) REQUIRES(mutex) {
    Adopted held(mutex);
    cv_.wait(held.lock);
  }
  // False when the deadline passed.
  bool waitUntil(Mutex &mutex, std::chrono::steady_clock::time_point deadline) REQUIRES(mutex) {
    Adopted held(mutex);
    return cv_.wait_until(held.lock, deadline) == std::cv_status::no_timeout;
  }

private:
  // The caller's hold of the mutex lent to std::condition_variable for one wait.
  struct Adopted {
    explicit Adopted(Mutex &m) : mutex(m), lock(m.mutex_, std::adopt_lock) { mutex.clearOwner(); }
    ~Adopted() {
      lock.release();
      mutex.noteOwner();
    }
    Mutex &mutex;
    std::unique_lock<std::mutex> lock;
  };
  std::condition_variable cv_;
};

} // namespace canalusb::platform
