/*
 * Feeds one channel's frames into an id table on a receive thread, and turns table totals and
 * adapter counters into load and rates for the caller of figures. The table, which has its own
 * lock, is what the two threads share for frame data. The window fields have no lock and belong to
 * the thread that calls figures. The receive result is read after the join.
 */
#include "top/channel_monitor.h"

#include <chrono>

#include "common/bus_load.h"
#include "common/result_names.h"
#include "driver/receive_loop.h"

namespace canaltool {

double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The name comes from session_, not from the parameter, which has already been moved from by then.
ChannelMonitor::ChannelMonitor(std::unique_ptr<ChannelSession> session, const std::string &params)
    : session_(std::move(session)), bitRate_(openStringBitRate(params)),
      unused_(session_->name(), TimestampMode::None, false, stdout) {}

// Waits without setting stop itself, so the receive loop must already be ending or this blocks.
ChannelMonitor::~ChannelMonitor() {
  if (receiver_.joinable()) {
    receiver_.join();
  }
}

void ChannelMonitor::start(std::atomic<bool> &stop) {
  receiver_ = std::thread([this, &stop] {
    ReceiveLoop loop{*session_, unused_, status_, {}, 0, [&] { return stop.load(); }, {}};
    loop.drawsStatus = false;
    loop.onFrame = [this](const canalMsg &message) {
      table_.add(message, steadySeconds());
      return true;
    };
    loop.onBatchEnd = [] { return true; };
    result_ = loop.run();
    // Set however the loop ended, so whoever shares the flag stops too.
    stop.store(true);
  });
}

int ChannelMonitor::join() {
  if (receiver_.joinable()) {
    receiver_.join();
  }
  return result_;
}

void ChannelMonitor::takeWindow(const ChannelTotals &totals, const canalStatistics &stats,
                                double now) {
  const double seconds = now - windowStart_;
  if (!windowStarted_ || seconds <= 0) {
    return;
  }
  // Received frames count with their exact length; the adapter's transmitted ones by its
  // counters. The counters are 32 bits wide: unsigned differences stay right across a wrap.
  const std::uint32_t sentFrames = stats.cntTransmitFrames - windowStats_.cntTransmitFrames;
  const std::uint32_t sentBytes = stats.cntTransmitData - windowStats_.cntTransmitData;
  // Clearing the table keeps its totals, so these differences hold across a clear.
  const std::uint64_t bits =
      (totals.bits - windowTotals_.bits) + counterBits(sentFrames, sentBytes);
  load_ = busLoadPercent(bits, seconds, bitRate_);
  inRate_ = static_cast<double>(totals.frames - windowTotals_.frames) / seconds;
  outRate_ = sentFrames / seconds;
}

ChannelFigures ChannelMonitor::figures(double nowSeconds) {
  ChannelFigures figures;
  figures.name = session_->name();
  figures.bitRate = bitRate_;
  CanalDriver &driver = session_->driver();
  canalStatus status{};
  const int32_t statusRc = driver.getStatus(session_->handle(), &status);
  char word[96];
  if (statusRc == CANAL_ERROR_SUCCESS) {
    std::snprintf(word, sizeof word, "0x%08X", static_cast<unsigned>(status.channel_status));
  } else {
    std::snprintf(word, sizeof word, "(%s)", describeResult(statusRc).c_str());
  }
  figures.status = std::string(word);
  figures.statisticsRead =
      driver.getStatistics(session_->handle(), &figures.statistics) == CANAL_ERROR_SUCCESS;
  const ChannelTotals totals = table_.totals();
  // Until a whole window has passed, the figures are those of the part seen so far.
  if (!measured_ || nowSeconds - windowStart_ >= IdTable::RATE_WINDOW_SECONDS) {
    takeWindow(totals, figures.statistics, nowSeconds);
  }
  if (!windowStarted_ || nowSeconds - windowStart_ >= IdTable::RATE_WINDOW_SECONDS) {
    measured_ = windowStarted_;
    windowStarted_ = true;
    windowStart_ = nowSeconds;
    windowTotals_ = totals;
    windowStats_ = figures.statistics;
  }
  figures.loadPercent = load_;
  figures.framesInPerSecond = inRate_;
  figures.framesOutPerSecond = outRate_;
  figures.untracked = totals.untracked;
  figures.rows = table_.snapshot(nowSeconds);
  return figures;
}

} // namespace canaltool
