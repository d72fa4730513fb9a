#include "traffic/transmit_loop.h"

#include <chrono>
#include <thread>

#include "common/interrupt_flag.h"
#include "driver/tool_context.h"

namespace canaltool {
namespace {

// A full transmit queue is waited on in slices, so Ctrl-C is noticed.
constexpr uint32_t SEND_WAIT_MS = 150;

} // namespace

int TransmitLoop::run() {
  CanalDriver &driver = session.driver();
  // Frames go out on a fixed schedule, so the rate does not drift with the send time.
  auto due = std::chrono::steady_clock::now();
  while (!interrupted() && (maxFrames == 0 || sent.load() < maxFrames) && !(stop && stop())) {
    const canalMsg message = generator.next();
    // A full queue answers with a time-out, or with "full" when room vanished again.
    auto queueFull = [](int32_t rc) {
      return rc == CANAL_ERROR_TIMEOUT || rc == CANAL_ERROR_FIFO_FULL;
    };
    int32_t rc = CANAL_ERROR_TIMEOUT;
    while (queueFull(rc) && !interrupted()) {
      rc = driver.blockingSend(session.handle(), &message, SEND_WAIT_MS);
    }
    if (queueFull(rc)) {
      break;
    }
    if (rc != CANAL_ERROR_SUCCESS) {
      printCallFailure("CanalBlockingSend", rc);
      return EXIT_RUNTIME_FAILURE;
    }
    sent.fetch_add(1);
    if (gapMs > 0) {
      due += std::chrono::milliseconds(gapMs);
      const auto now = std::chrono::steady_clock::now();
      if (due > now) {
        sleepUnlessInterrupted(static_cast<unsigned>(
            std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count()));
      } else {
        due = now; // fell behind: do not burst to catch up
      }
    }
  }
  return EXIT_OK;
}

} // namespace canaltool
