// One channel watched by top: a thread that takes in its frames, and the figures of its bus
// over windows of about a second.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "common/status_line.h"
#include "driver/channel_session.h"
#include "formats/frame_printer.h"
#include "top/id_table.h"
#include "top/top_view.h"

namespace canaltool {

class ChannelMonitor {
public:
  // The session is open with params, which give the bit rate.
  ChannelMonitor(std::unique_ptr<ChannelSession> session, const std::string &params);
  ~ChannelMonitor();
  ChannelMonitor(const ChannelMonitor &) = delete;
  ChannelMonitor &operator=(const ChannelMonitor &) = delete;

  // Receives until stop holds (or Ctrl-C, or a failure, which sets stop).
  void start(std::atomic<bool> &stop);
  // EXIT_OK, or EXIT_RUNTIME_FAILURE when receiving failed (said why).
  int join();

  // The figures now, nowSeconds on the steady clock of steadySeconds().
  ChannelFigures figures(double nowSeconds);
  void clear() { table_.clear(); }

private:
  void takeWindow(const ChannelTotals &totals, const canalStatistics &stats, double now);

  std::unique_ptr<ChannelSession> session_;
  std::uint32_t bitRate_;
  IdTable table_;
  StatusLine status_;
  FramePrinter unused_;
  std::thread receiver_;
  int result_ = 0;

  // The window the bus figures are measured over.
  bool windowStarted_ = false;
  bool measured_ = false;
  double windowStart_ = 0;
  ChannelTotals windowTotals_;
  canalStatistics windowStats_{};
  double load_ = 0;
  double inRate_ = 0;
  double outRate_ = 0;
};

// Seconds on a steady clock.
double steadySeconds();

} // namespace canaltool
