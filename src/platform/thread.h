// Joinable worker threads with a best-effort time-critical priority, and sleep.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace canalusb::platform {

class WorkerThread {
public:
  using Routine = void (*)(void *);

  WorkerThread() = default;
  WorkerThread(const WorkerThread &) = delete;
  WorkerThread &operator=(const WorkerThread &) = delete;
  ~WorkerThread();

  // Starts routine(arg) on a new thread; false when no thread could be created.
  // A time-critical thread raises its own priority first (best effort, result ignored).
  bool start(Routine routine, void *arg, bool timeCritical);
  bool started() const { return thread_.joinable(); }
  // True once the routine has returned.
  bool finished() const { return finished_.load(std::memory_order_acquire); }
  // Waits for the routine to return and releases the thread; does nothing when not started.
  void join();

private:
  std::thread thread_;
  std::atomic<bool> finished_{false};
};

void sleepMs(uint32_t ms);

// Raises the calling thread's scheduling priority as far as the platform allows.
void raiseCurrentThreadPriority();

// Offers the rest of the calling thread's time slice to any thread ready on its processor.
void yieldToReadyThreads();

// Number of threads of this process, or -1 where the platform cannot tell.
int processThreadCount();

} // namespace canalusb::platform
