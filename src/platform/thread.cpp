#include "platform/thread.h"

#include <chrono>

#if defined(_WIN32)
#include <pthread.h>
#include <sched.h>
#include <windows.h>
#elif defined(__linux__)
#include <dirent.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "platform/diag_log.h"

namespace canalusb::platform {

WorkerThread::~WorkerThread() {
  join();
}

bool WorkerThread::start(Routine routine, void *arg, bool timeCritical) {
  finished_.store(false, std::memory_order_release);
  try {
    thread_ = std::thread([this, routine, arg, timeCritical] {
      diag::markWorkerThread();
      if (timeCritical) {
        raiseCurrentThreadPriority();
      }
      routine(arg);
      finished_.store(true, std::memory_order_release);
    });
  } catch (...) {
    // No thread (std::system_error), or no memory for its state (std::bad_alloc).
    return false;
  }
  return true;
}

void WorkerThread::join() {
  if (thread_.joinable()) {
    thread_.join();
  }
}

void sleepMs(uint32_t ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void raiseCurrentThreadPriority() {
#if defined(_WIN32)
  // winpthreads maps the highest priority of SCHED_OTHER to THREAD_PRIORITY_TIME_CRITICAL.
  sched_param param{};
  param.sched_priority = sched_get_priority_max(SCHED_OTHER);
  (void)pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
#elif defined(__linux__)
  // Without real-time privileges the best a thread can do is a lower nice value.
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), -20);
#endif
}

void yieldToReadyThreads() {
#if defined(_WIN32)
  // Sleep(0) would yield only to threads of equal priority.
  (void)SwitchToThread();
#else
  std::this_thread::yield();
#endif
}

int processThreadCount() {
#if defined(__linux__)
  DIR *dir = opendir("/proc/self/task");
  if (dir == nullptr) {
    return -1;
  }
  int count = 0;
  while (const dirent *entry = readdir(dir)) {
    if (entry->d_name[0] != '.') {
      ++count;
    }
  }
  closedir(dir);
  return count;
#else
  return -1;
#endif
}

} // namespace canalusb::platform
