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
constexpr std::int64_t MICROS_PER_SECOND = 1'000'000;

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

std::int64_t saturatingSub(std::int64_t a, std::int64_t b) {
  std::int64_t difference = 0;
  if (__builtin_sub_overflow(a, b, &difference)) {
    return b < 0 ? INT64_MAX : INT64_MIN;
  }
  return difference;
}

// When each frame of a pass is due: at its recorded offset from the pass's first frame,
// scaled by the speed, with every pause longer than the bound shortened to it. A frame
// stamped before the one ahead of it is due at once. Recorded times may be anything a
// damaged file holds: every step saturates.
class PassSchedule {
public:
  explicit PassSchedule(const PlayOptions &options)
      : speed_(options.speed),
        maxGap_(static_cast<double>(options.maxGapSeconds) * MICROS_PER_SECOND * options.speed) {}

  // The wait from the start of the pass for a frame stamped recordedMicros; a pause it
  // ends that was shortened is counted in shortened() and described in firstShortened().
  std::chrono::nanoseconds due(std::int64_t recordedMicros, uint64_t frameNumber) {
    if (!started_) {
      started_ = true;
      previous_ = recordedMicros;
      return std::chrono::nanoseconds(0);
    }
    const double gap = static_cast<double>(saturatingSub(recordedMicros, previous_));
    previous_ = recordedMicros;
    if (gap > maxGap_) {
      if (shortened_++ == 0) {
        firstShortened_ = "a pause of " + std::to_string(gap / MICROS_PER_SECOND) +
                          " s before frame " + std::to_string(frameNumber);
      }
      offset_ += maxGap_;
    } else if (gap > 0) {
      offset_ += gap;
    }
    // A stamp behind the frame ahead adds nothing: that frame goes at once.
    const double nanos = std::min(offset_ / speed_ * 1000.0, LATEST_NANOS);
    return std::chrono::nanoseconds(static_cast<std::int64_t>(nanos));
  }
  uint64_t shortened() const { return shortened_; }
  const std::string &firstShortened() const { return firstShortened_; }

private:
  // A wait no clock arithmetic overflows with: about 31 years.
  static constexpr double LATEST_NANOS = 1e18;

  double speed_;
  double maxGap_; // in recorded microseconds
  bool started_ = false;
  std::int64_t previous_ = 0;
  double offset_ = 0; // recorded microseconds since the first frame, pauses shortened
  uint64_t shortened_ = 0;
  std::string firstShortened_;
};

// One pass over the recording, each frame sent when its schedule says. played counts the
// frames the pass sent.
int playPass(CaptureFile &file, ChannelRouter &router, const PlayOptions &options,
             uint64_t &played) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  PassSchedule schedule(options);
  uint64_t frameNumber = 0;
  RecordedFrame frame;
  while (!interrupted() && file.next(frame)) {
    ++frameNumber;
    ChannelSession *session = router.channelFor(frame.interfaceName);
    if (session == nullptr) {
      continue;
    }
    const auto due = schedule.due(frame.hostMicros, frameNumber);
    if (!options.ignoreTiming && !sleepUntil(start + due)) {
      break;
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
  if (!options.ignoreTiming && schedule.shortened() > 0) {
    printError("warning: " + std::to_string(schedule.shortened()) + " pauses longer than " +
               std::to_string(options.maxGapSeconds) + " s shortened to it (--max-gap), " +
               "the first " + schedule.firstShortened());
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
    if (result == EXIT_OK && file.framesRead() == 0 && !interrupted()) {
      printError(escapeControls(file.path()) + " holds no CAN frames to play" +
                 (file.notes().empty() ? "" : " (" + file.notes() + ")"));
      return EXIT_RUNTIME_FAILURE;
    }
  }
  if (!file.notes().empty()) {
    printError("warning: " + file.notes());
  }
  const bool delivered = router.waitForTransmission();
  return result == EXIT_OK && !delivered ? EXIT_RUNTIME_FAILURE : result;
}

} // namespace canaltool
