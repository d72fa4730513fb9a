// Receives frames on an open channel and prints those that pass the filters, until a
// count is reached, a stop condition holds, Ctrl-C is pressed or a call fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/frame_filter.h"
#include "common/status_line.h"
#include "driver/channel_session.h"
#include "formats/frame_printer.h"

namespace canaltool {

struct ReceiveLoop {
  ChannelSession &session;
  FramePrinter &printer;
  StatusLine &status;
  std::vector<FrameFilter> filters;
  uint64_t maxFrames = 0;                  // 0: no limit
  std::function<bool()> stop;              // checked between waits; may be empty
  std::function<std::string()> statusText; // the live status line; may be empty
  // Ctrl-C ends the loop only through stop: a receiver that must take in what its sender
  // sent before the sender saw Ctrl-C (the demo) says so in stop.
  bool stopDecidesOnInterrupt = false;
  // When set, frames that pass the filters go here instead of to the printer, and the end of
  // every batch to onBatchEnd instead of flushing stdout. A false return ends the loop with
  // EXIT_RUNTIME_FAILURE; the callee has said why.
  std::function<bool(const canalMsg &)> onFrame = nullptr;
  std::function<bool()> onBatchEnd = nullptr;
  // Off in the loops of all but one of several channels dumped at once: one draws the line.
  bool drawsStatus = true;

  uint64_t printed = 0;
  uint64_t received = 0; // before filtering
  std::chrono::steady_clock::time_point lastArrival = std::chrono::steady_clock::now();

  // EXIT_OK, or EXIT_RUNTIME_FAILURE after printing the failed call.
  int run();

private:
  bool endBatch();
  void updateStatus(void (StatusLine::*change)());
};

} // namespace canaltool
