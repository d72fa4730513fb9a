/*
 * Takes frames from one channel in batches: it waits for the first frame, then drains what is
 * queued without waiting, until the queue is empty or a limit is reached. Filters decide which
 * frames are printed or handed to onFrame, and only those count towards maxFrames. The status line
 * is suspended while a batch is output and resumed once the batch has ended.
 */
#include "driver/receive_loop.h"

#include <cstdio>

#include "common/interrupt_flag.h"
#include "driver/tool_context.h"

namespace canaltool {
namespace {

// Long enough not to spin, short enough that Ctrl-C and deadlines are noticed at once.
constexpr uint32_t RECEIVE_WAIT_MS = 150;
// Frames taken without waiting after one arrived, before output is flushed.
constexpr unsigned BATCH_LIMIT = 256;

} // namespace

bool ReceiveLoop::endBatch() {
  if (onBatchEnd) {
    return onBatchEnd();
  }
  std::fflush(stdout);
  return true;
}

void ReceiveLoop::updateStatus(void (StatusLine::*change)()) {
  if (drawsStatus) {
    (status.*change)();
  }
}

int ReceiveLoop::run() {
  CanalDriver &driver = session.driver();
  const canalHandle handle = session.handle();
  // Tested between batches only, so a stop that comes true during a batch takes effect after at
  // most 256 frames.
  while ((stopDecidesOnInterrupt || !interrupted()) && (maxFrames == 0 || printed < maxFrames) &&
         !(stop && stop())) {
    if (drawsStatus && status.due() && statusText) {
      status.show(statusText());
    }
    canalMsg message{};
    int32_t rc = driver.blockingReceive(handle, &message, RECEIVE_WAIT_MS);
    if (rc == CANAL_ERROR_TIMEOUT || rc == CANAL_ERROR_FIFO_EMPTY) {
      continue;
    }
    if (rc != CANAL_ERROR_SUCCESS) {
      updateStatus(&StatusLine::clear);
      printCallFailure("CanalBlockingReceive", rc);
      return EXIT_RUNTIME_FAILURE;
    }
    lastArrival = std::chrono::steady_clock::now();
    updateStatus(&StatusLine::suspend);
    for (unsigned taken = 0;;) {
      ++received;
      if (passes(filters, message.id)) {
        if (!onFrame) {
          printer.print(message);
        } else if (!onFrame(message)) {
          updateStatus(&StatusLine::clear);
          return EXIT_RUNTIME_FAILURE;
        }
        ++printed;
      }
      // The limit is tested before the next receive, so no frame beyond maxFrames is taken from
      // the driver.
      if (++taken == BATCH_LIMIT || (maxFrames != 0 && printed >= maxFrames)) {
        break;
      }
      rc = driver.receive(handle, &message);
      if (rc == CANAL_ERROR_FIFO_EMPTY) {
        break;
      }
      if (rc != CANAL_ERROR_SUCCESS) {
        // Frames already taken are flushed before the failure is reported; the result is not
        // needed, as the run fails anyway.
        endBatch();
        updateStatus(&StatusLine::clear);
        printCallFailure("CanalReceive", rc);
        return EXIT_RUNTIME_FAILURE;
      }
    }
    if (!endBatch()) {
      updateStatus(&StatusLine::clear);
      return EXIT_RUNTIME_FAILURE;
    }
    updateStatus(&StatusLine::resume);
  }
  updateStatus(&StatusLine::clear);
  return EXIT_OK;
}

} // namespace canaltool
