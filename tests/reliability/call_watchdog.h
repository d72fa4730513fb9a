// Ends the test program with a message when a call into the driver does not return in time,
// so that a hang fails its test within seconds instead of holding ctest until its time-out.
// Each calling thread has a slot of its own; the message names every call still running.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace canalusb::reliability {

class CallWatchdog {
public:
  explicit CallWatchdog(int slots);
  ~CallWatchdog();
  CallWatchdog(const CallWatchdog &) = delete;
  CallWatchdog &operator=(const CallWatchdog &) = delete;

  // A call on the slot's thread, from construction to destruction: it must be over within
  // limit. The name must outlive the call.
  class Watched {
  public:
    Watched(CallWatchdog &watchdog, int slot, const char *call, int64_t handle,
            std::chrono::milliseconds limit);
    ~Watched();
    Watched(const Watched &) = delete;
    Watched &operator=(const Watched &) = delete;

  private:
    CallWatchdog &watchdog_;
    int slot_;
  };

private:
  struct Slot {
    std::atomic<const char *> call{nullptr};
    std::atomic<int64_t> handle{0};
    std::atomic<int64_t> startNs{0};
    std::atomic<int64_t> deadlineNs{0}; // 0 while no call is watched
  };

  void watch();
  [[noreturn]] void fail(int64_t nowNs) const;

  const int slotCount_;
  std::unique_ptr<Slot[]> slots_;
  std::mutex mutex_;
  std::condition_variable stopRequested_;
  bool stopping_ = false;
  std::thread watcher_;
};

} // namespace canalusb::reliability
