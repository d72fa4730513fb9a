// Prints the frames of one or several channels, or records them in a pcapng capture or a
// candump log.
#include "dump/dump.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "driver/channel_session.h"
#include "driver/receive_loop.h"
#include "driver/status_text.h"
#include "dump/capture_recording.h"
#include "formats/timestamp_mapper.h"

namespace canaltool {
namespace {

// One dumped channel: its session, the mapping of its adapter's clock, its table printer.
struct DumpedChannel {
  DumpedChannel(std::unique_ptr<ChannelSession> opened, TimestampMode mode)
      : session(std::move(opened)), printer(session->name(), mode, false, stdout) {}

  // The host time of a frame just taken from this channel.
  std::int64_t hostMicros(const canalMsg &message) {
    const auto readAt = static_cast<std::int64_t>(wallClockMicros());
    return mapper.toHostMicros(message.timestamp, readAt,
                               session->driver().clockOffset(session->handle()));
  }

  std::unique_ptr<ChannelSession> session;
  TimestampMapper mapper;
  FramePrinter printer;
};

// Runs the loops, each but the first in a thread of its own, until all have ended; the end
// of one (its count, a failure) ends the others through ended.
int runLoops(std::vector<std::unique_ptr<ReceiveLoop>> &loops, std::atomic<bool> &ended) {
  std::vector<int> results(loops.size(), EXIT_OK);
  std::vector<std::thread> others;
  for (size_t i = 1; i < loops.size(); ++i) {
    others.emplace_back([&, i] {
      results[i] = loops[i]->run();
      ended.store(true);
    });
  }
  results[0] = loops[0]->run();
  ended.store(true);
  for (std::thread &other : others) {
    other.join();
  }
  for (int result : results) {
    if (result != EXIT_OK) {
      return result;
    }
  }
  return EXIT_OK;
}

// The channels of -c, or that of --params; empty when one cannot be opened (said why).
std::vector<std::unique_ptr<DumpedChannel>> openChannels(ToolContext &context,
                                                         const DumpOptions &options) {
  std::vector<std::unique_ptr<DumpedChannel>> channels;
  for (const std::string &params : options.channels.empty()
                                       ? std::vector<std::string>{context.options().params}
                                       : options.channels) {
    std::unique_ptr<ChannelSession> session = context.openChannel(params);
    if (!session) {
      return {};
    }
    channels.push_back(std::make_unique<DumpedChannel>(std::move(session), options.timestamps));
  }
  return channels;
}

} // namespace

int dump(ToolContext &context, const DumpOptions &options) {
  const std::vector<std::unique_ptr<DumpedChannel>> channels = openChannels(context, options);
  CaptureRecording recording;
  if (channels.empty() || !recording.open(options.capturePath, options.logPath)) {
    return EXIT_RUNTIME_FAILURE;
  }
  for (const auto &channel : channels) {
    if (!recording.addChannel(channel->session->name())) {
      return EXIT_RUNTIME_FAILURE;
    }
  }
  const bool several = channels.size() > 1;
  // With several channels the count is shared: each loop stops once it is reached.
  std::atomic<uint64_t> taken{0};
  std::atomic<bool> ended{false};
  std::mutex printing;
  StatusLine status;
  RateMeter rate;
  std::vector<std::unique_ptr<ReceiveLoop>> loops;
  for (size_t i = 0; i < channels.size(); ++i) {
    DumpedChannel &channel = *channels[i];
    auto loop = std::make_unique<ReceiveLoop>(ReceiveLoop{
        *channel.session,
        channel.printer,
        status,
        options.filters,
        several ? 0 : options.count,
        [&] { return ended.load() || (options.count != 0 && taken.load() >= options.count); },
        {}});
    loop->drawsStatus = i == 0;
    if (several || !recording.empty()) {
      loop->onFrame = [&, i](const canalMsg &message) {
        if (several && options.count != 0 && taken.fetch_add(1) >= options.count) {
          return true; // beyond the count, in another channel's last batch
        }
        if (recording.empty()) {
          const std::lock_guard<std::mutex> lock(printing);
          channel.printer.print(message);
          return true;
        }
        // Like candump -l: what is recorded to a file is not also printed.
        return recording.record(i, channel.hostMicros(message), message);
      };
    }
    if (!recording.empty()) {
      loop->onBatchEnd = [&] { return recording.flush(); };
    }
    loops.push_back(std::move(loop));
  }
  ReceiveLoop &first = *loops.front();
  first.statusText = [&] {
    return receiveStatus(*channels.front()->session, first.received, rate.update(first.received));
  };
  const int result = runLoops(loops, ended);
  return recording.flush() ? result : EXIT_RUNTIME_FAILURE;
}

} // namespace canaltool
