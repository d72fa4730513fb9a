/*
 * Moves frames from the driver to the server loop across two threads. The receive thread stamps
 * and counts each frame and appends it to a vector under mutex_; the loop swaps that vector out
 * and sends its own frames through the same session. A wake-up is written when the vector stops
 * being empty. Counters touched by both threads are atomics, the rest belong to the server loop.
 */
#include "server/served_channel.h"

#include <chrono>
#if !defined(_WIN32)
#include <csignal>
#include <pthread.h>
#endif

#include "common/result_names.h"
#include "driver/tool_context.h"
#include "formats/frame_printer.h"

namespace canaltool {
namespace {

// Short enough that stop() is noticed at once, long enough not to spin.
constexpr uint32_t RECEIVE_WAIT_MS = 100;
// Frames taken without waiting after one arrived, before they are handed on.
constexpr unsigned BATCH_LIMIT = 256;

// A remote frame has a length but carries no data, so it counts 0; a sizeData of 12 in a data
// frame counts 8.
unsigned dataBytes(const canalMsg &message) {
  return (message.flags & CANAL_IDFLAG_RTR) != 0 ? 0u
                                                 : (message.sizeData < 8 ? message.sizeData : 8u);
}

} // namespace

bool ServedChannel::start(uint32_t flags, SocketHandle wakeUp) {
  if (!session_.open(params_, flags)) {
    return false;
  }
  // Set before the thread exists, because queue reads it there without a lock.
  wakeUp_ = wakeUp;
#if defined(_WIN32)
  // Ctrl-C runs its handler on a thread of its own; the server loop sees the flag it sets.
  receiver_ = std::thread([this] { receiveLoop(); });
#else
  // SIGINT and SIGTERM go to the server loop's thread, whose poll they interrupt.
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
  // A new thread inherits its creator's signal mask, so both signals are blocked just around its
  // creation and the caller's mask is then put back.
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  receiver_ = std::thread([this] { receiveLoop(); });
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
#endif
  return true;
}

// Also run by the destructor, so it must cope with a thread already joined or not started.
// stopping_ is not set back: a stopped channel cannot receive again.
void ServedChannel::stop() {
  stopping_ = true;
  if (receiver_.joinable()) {
    receiver_.join();
  }
  // Only after the join, since the receive thread uses the session's driver and handle until it
  // ends.
  session_.close();
}

void ServedChannel::queue(const canalMsg &message, int64_t epochMicros) {
  receivedFrames_.fetch_add(1, std::memory_order_relaxed);
  receivedBytes_.fetch_add(dataBytes(message), std::memory_order_relaxed);
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // When full, the new frame is dropped and the older ones stay; it has already been counted as
    // received.
    if (waiting_.size() >= MAX_WAITING) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    // Later frames need no wake-up of their own: the takeReceived that answers the first takes
    // them too.
    wake = waiting_.empty();
    waiting_.push_back({message, epochMicros});
  }
  if (wake) {
    sendWakeUp(wakeUp_);
  }
}

void ServedChannel::receiveLoop() {
  CanalDriver &driver = session_.driver();
  const canalHandle handle = session_.handle();
  while (!stopping_) {
    canalMsg message{};
    int32_t rc = driver.blockingReceive(handle, &message, RECEIVE_WAIT_MS);
    for (unsigned taken = 1; rc == CANAL_ERROR_SUCCESS; ++taken) {
      const auto now = static_cast<int64_t>(wallClockMicros());
      queue(message, stamps_.toHostMicros(message.timestamp, now, driver.clockOffset(handle)));
      // Leaves with rc still successful, so stopping_ is tested even when the driver always has
      // another frame.
      if (taken == BATCH_LIMIT) {
        break;
      }
      rc = driver.receive(handle, &message);
    }
    if (rc != CANAL_ERROR_SUCCESS && rc != CANAL_ERROR_TIMEOUT && rc != CANAL_ERROR_FIFO_EMPTY) {
      printError("bus " + busName_ + ": CanalBlockingReceive failed: " + describeResult(rc) +
                 "; its clients receive nothing more");
      return;
    }
  }
}

void ServedChannel::takeReceived(std::vector<ReceivedFrame> &out) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The caller's old vector becomes the new queue, which reuses its memory; whatever it still held
  // is discarded.
  out.swap(waiting_);
  waiting_.clear();
}

bool ServedChannel::send(const canalMsg &message, std::string &error) {
  const int32_t rc = session_.driver().send(session_.handle(), &message);
  if (rc != CANAL_ERROR_SUCCESS) {
    error = "CanalSend failed: " + describeResult(rc);
    return false;
  }
  ++sentFrames_;
  sentBytes_ += dataBytes(message);
  return true;
}

uint32_t ServedChannel::adapterOverruns() {
  canalStatistics stats{};
  return session_.driver().getStatistics(session_.handle(), &stats) == CANAL_ERROR_SUCCESS
             ? stats.cntOverruns
             : 0;
}

BusFigures ServedChannel::busFigures() {
  canalStatistics stats{};
  if (session_.driver().getStatistics(session_.handle(), &stats) != CANAL_ERROR_SUCCESS) {
    return {};
  }
  const double now =
      std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  // Calls at 10.0, 10.4 and 11.0 s sample at the first and third; the second repeats the first
  // load beside fresh error counters.
  if (busSampledAt_ == 0 || now - busSampledAt_ >= 1.0) {
    busLoad_ = busMeter_.sample(stats, now);
    busSampledAt_ = now;
  }
  return {busLoad_, stats.cntOverruns, stats.cntBusWarnings, stats.cntBusOff};
}

ServedChannel::Counters ServedChannel::counters() const {
  return {receivedBytes_.load(), receivedFrames_.load(), sentBytes_, sentFrames_, dropped_.load()};
}

} // namespace canaltool
