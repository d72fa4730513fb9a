#include "common/interrupt_flag.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

#ifdef _WIN32
#include <io.h>
#else
#include <poll.h>
#include <unistd.h>
#endif

namespace canaltool {
namespace {

// Lock-free, so the handler may set it and every thread may read it.
std::atomic<bool> interruptRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void onInterrupt(int) {
  const int savedErrno = errno;
  interruptRequested.store(true);
  errno = savedErrno;
}

using Clock = std::chrono::steady_clock;

// How often a sleep or a wait for a stalled output looks at the flag.
constexpr unsigned SLEEP_SLICE_MS = 50;
#ifndef _WIN32
// How long after an interrupt a stalled output is still waited for, all writers together:
// long enough for a reader that is merely slow to take the last frames, short enough that
// the command still ends within a second.
constexpr auto STALL_GRACE = std::chrono::milliseconds(150);

// When a writer first waited for a stalled output after an interrupt, in steady-clock ticks;
// 0 before.
std::atomic<Clock::rep> stallNoticed{0};

bool graceOver() {
  const Clock::rep now = Clock::now().time_since_epoch().count();
  Clock::rep noticed = 0;
  if (stallNoticed.compare_exchange_strong(noticed, now)) {
    return false;
  }
  return Clock::duration(now - noticed) > STALL_GRACE;
}
#endif

} // namespace

void installInterruptHandler() {
#ifdef _WIN32
  std::signal(SIGINT, onInterrupt);
  std::signal(SIGTERM, onInterrupt);
#else
  struct sigaction action = {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0; // no SA_RESTART: a blocked call returns EINTR and the flag is seen
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
#endif
}

bool interrupted() {
  return interruptRequested.load();
}

bool sleepUnlessInterrupted(unsigned ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (!interrupted()) {
    const auto now = Clock::now();
    if (now >= end) {
      return true;
    }
    std::this_thread::sleep_for(
        std::min<Clock::duration>(end - now, std::chrono::milliseconds(SLEEP_SLICE_MS)));
  }
  return false;
}

bool writeUnlessInterrupted(int fd, const char *data, std::size_t size) {
#ifdef _WIN32
  // Windows has no readiness wait for pipes and files: plain writes.
  while (size > 0) {
    const int piece = static_cast<int>(std::min(size, MAX_ATOMIC_WRITE));
    const int written = _write(fd, data, static_cast<unsigned>(piece));
    if (written < 0) {
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
#else
  while (size > 0) {
    pollfd output{fd, POLLOUT, 0};
    const int ready = ::poll(&output, 1, static_cast<int>(SLEEP_SLICE_MS));
    if (ready < 0 && errno != EINTR) {
      return false;
    }
    if (ready <= 0) { // the output took nothing in this slice, or a signal cut it short
      if (interrupted() && graceOver()) {
        errno = EINTR;
        return false;
      }
      continue;
    }
    // Ready, or hung up or failed: then the write tells why.
    const ssize_t written = ::write(fd, data, std::min(size, MAX_ATOMIC_WRITE));
    if (written < 0) {
      if (errno == EINTR || errno == EAGAIN) {
        continue;
      }
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
#endif
}

} // namespace canaltool
