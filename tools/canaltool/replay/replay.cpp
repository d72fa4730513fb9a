// Replays a recording to channels with the timing it was recorded with, like canplayer.
#include "replay/replay.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "common/interrupt_flag.h"
#include "driver/channel_session.h"
#include "formats/capture_file.h"

namespace canaltool {
namespace {

// A full transmit queue is waited on in slices, so Ctrl-C is noticed.
constexpr uint32_t SEND_WAIT_MS = 150;
// Long waits for the next frame are slept in slices, so Ctrl-C is noticed.
constexpr auto SLEEP_SLICE = std::chrono::milliseconds(50);

// The channels frames go to: without --map every recorded interface goes to the channel of
// --params; with it, each mapped interface to its own and the others are left out.
class ChannelRouter {
public:
  ChannelRouter(ToolContext &context, const PlayOptions &options)
      : context_(context), options_(options) {}

  // Opens every channel up front, so that a wrong open string shows before any frame is sent.
  bool openAll() {
    if (options_.channelOf.empty()) {
      return open(context_.options().params) != nullptr;
    }
    for (const auto &[iface, params] : options_.channelOf) {
      if (open(params) == nullptr) {
        return false;
      }
    }
    return true;
  }

  // Null when the interface is left out.
  ChannelSession *channelFor(const std::string &iface) {
    if (options_.channelOf.empty()) {
      return sessions_.begin()->second.session.get();
    }
    const auto mapped = options_.channelOf.find(iface);
    return mapped == options_.channelOf.end() ? nullptr : sessions_[mapped->second].session.get();
  }

  void countSent(ChannelSession &session) {
    for (auto &[params, channel] : sessions_) {
      if (channel.session.get() == &session) {
        ++channel.sent;
      }
    }
  }

  // Waits until the adapters have sent what they were given, so closing discards nothing.
  bool waitForTransmission() {
    bool all = true;
    for (auto &[params, channel] : sessions_) {
      all = channel.session->waitForTransmission(channel.baseline, channel.sent) && all;
    }
    return all;
  }

private:
  struct Channel {
    std::unique_ptr<ChannelSession> session;
    uint32_t baseline = 0;
    uint32_t sent = 0;
  };

  ChannelSession *open(const std::string &params) {
    Channel &channel = sessions_[params];
    if (channel.session) {
      return channel.session.get();
    }
    std::unique_ptr<ChannelSession> session = context_.openChannel(params);
    if (!session || !session->transmittedFrames(channel.baseline)) {
      return nullptr;
    }
    channel.session = std::move(session);
    return channel.session.get();
  }

  ToolContext &context_;
  const PlayOptions &options_;
  std::map<std::string, Channel> sessions_;
};

// Sleeps until due; false when Ctrl-C came first.
bool sleepUntil(std::chrono::steady_clock::time_point due) {
  while (!interrupted()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= due) {
      return true;
    }
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(due - now, SLEEP_SLICE));
  }
  return false;
}

enum class SendResult { Sent, Interrupted, Failed };

// Failed after printing why.
SendResult sendFrame(ChannelSession &session, const RecordedFrame &frame) {
  canalMsg message{};
  message.flags = frame.message.flags & (CANAL_IDFLAG_EXTENDED | CANAL_IDFLAG_RTR);
  message.id = frame.message.id;
  message.sizeData = frame.message.sizeData;
  std::copy_n(frame.message.data, sizeof message.data, message.data);
  // A full queue answers with a time-out, or with "full" when room vanished again.
  int32_t rc = CANAL_ERROR_TIMEOUT;
  while ((rc == CANAL_ERROR_TIMEOUT || rc == CANAL_ERROR_FIFO_FULL) && !interrupted()) {
    rc = session.driver().blockingSend(session.handle(), &message, SEND_WAIT_MS);
  }
  if (rc == CANAL_ERROR_SUCCESS) {
    return SendResult::Sent;
  }
  if (rc == CANAL_ERROR_TIMEOUT || rc == CANAL_ERROR_FIFO_FULL) {
    return SendResult::Interrupted;
  }
  printCallFailure("CanalBlockingSend", rc);
  return SendResult::Failed;
}

// One pass over the recording. Frames keep their recorded offsets from the pass's first
// frame, scaled by the speed; a frame stamped before the one ahead of it goes at once.
// played counts the frames the pass sent.
int playPass(CaptureFile &file, ChannelRouter &router, const PlayOptions &options,
             uint64_t &played) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  bool first = true;
  std::int64_t firstMicros = 0;
  RecordedFrame frame;
  while (!interrupted() && file.next(frame)) {
    ChannelSession *session = router.channelFor(frame.interfaceName);
    if (session == nullptr) {
      continue;
    }
    if (first) {
      firstMicros = frame.hostMicros;
      first = false;
    }
    if (!options.ignoreTiming) {
      const double offset = static_cast<double>(frame.hostMicros - firstMicros) / options.speed;
      const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double, std::micro>(offset));
      if (!sleepUntil(due)) {
        break;
      }
    }
    const SendResult sent = sendFrame(*session, frame);
    if (sent == SendResult::Failed) {
      return EXIT_RUNTIME_FAILURE;
    }
    if (sent == SendResult::Sent) {
      router.countSent(*session);
      ++played;
    }
  }
  if (!file.error().empty()) {
    printError(file.error());
    return EXIT_RUNTIME_FAILURE;
  }
  return EXIT_OK;
}

} // namespace

int play(ToolContext &context, const PlayOptions &options) {
  CaptureFile file;
  std::string error;
  if (!file.open(options.path, error)) {
    printError(error);
    return EXIT_RUNTIME_FAILURE;
  }
  ChannelRouter router(context, options);
  if (!router.openAll()) {
    return EXIT_RUNTIME_FAILURE;
  }
  int result = EXIT_OK;
  // A pass that sends nothing ends the loop: another would send nothing either.
  uint64_t played = 1;
  for (uint32_t pass = 0; result == EXIT_OK && played > 0 && !interrupted() &&
                          (options.passes == 0 || pass < options.passes);
       ++pass) {
    if (pass > 0 && !file.rewind(error)) {
      printError(error);
      return EXIT_RUNTIME_FAILURE;
    }
    played = 0;
    result = playPass(file, router, options, played);
  }
  if (!file.notes().empty()) {
    printError("warning: " + file.notes());
  }
  const bool delivered = router.waitForTransmission();
  return result == EXIT_OK && !delivered ? EXIT_RUNTIME_FAILURE : result;
}

} // namespace canaltool
