// cangen-like traffic on one adapter.
#include "traffic/gen.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "common/interrupt_flag.h"
#include "common/status_line.h"
#include "driver/channel_session.h"
#include "driver/status_text.h"
#include "traffic/transmit_loop.h"

namespace canaltool {
namespace {

// Also the longest the status loop takes to notice that sending has ended, apart from its drawing
// time.
constexpr unsigned STATUS_POLL_MS = 100;

// With a terminal, the status line is drawn beside the sending thread.
int runWithStatusLine(TransmitLoop &loop, StatusLine &status, uint32_t baseline) {
  int result = EXIT_OK;
  std::atomic<bool> done{false};
  std::thread sender([&] {
    result = loop.run();
    done.store(true);
  });
  RateMeter rate;
  while (!done.load()) {
    if (status.due()) {
      // One reading feeds both the count and the rate, since the sender may add frames in between.
      const uint64_t sent = loop.sent.load();
      status.show(transmitStatus(loop.session, sent, rate.update(sent), baseline));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(STATUS_POLL_MS));
  }
  sender.join();
  status.clear();
  return result;
}

} // namespace

int gen(ToolContext &context, const GenOptions &options) {
  const std::unique_ptr<ChannelSession> channel = context.openChannel();
  if (!channel) {
    return EXIT_RUNTIME_FAILURE;
  }
  ChannelSession &session = *channel;
  uint32_t baseline = 0;
  if (!session.transmittedFrames(baseline)) {
    return EXIT_RUNTIME_FAILURE;
  }
  TrafficGenerator generator(options.generator);
  TransmitLoop loop{session, generator, options.gapMs, options.count, {}};
  StatusLine status;
  // Without a status line there is nothing to draw meanwhile, so sending runs on the calling
  // thread.
  const int result = status.enabled() ? runWithStatusLine(loop, status, baseline) : loop.run();
  // After Ctrl-C the user is not kept waiting for queued frames.
  if (result != EXIT_OK || interrupted()) {
    return result;
  }
  // The loop counts frames accepted by the driver, which may still be queued. The wait therefore
  // gets the counter read before sending and the number sent: from 40, with 10 frames, the target
  // is 50.
  return session.waitForTransmission(baseline, static_cast<uint32_t>(loop.sent.load()))
             ? EXIT_OK
             : EXIT_RUNTIME_FAILURE;
}

} // namespace canaltool
