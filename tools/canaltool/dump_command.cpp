// dump: print the frames an adapter receives, one a line, in candump's layouts, or record
// them in a pcapng capture or a candump log.
#include <atomic>
#include <cstdio>
#include <thread>

#include "capture_recording.h"
#include "channel_session.h"
#include "commands.h"
#include "option_parser.h"
#include "receive_loop.h"
#include "status_text.h"
#include "timestamp_mapper.h"

namespace canaltool {
namespace {

struct DumpOptions {
  TimestampMode timestamps = TimestampMode::None;
  std::string logPath;     // candump's log format; "-" for stdout
  std::string capturePath; // pcapng; "-" for stdout
  std::string ascPath;     // ASC log; "-" for stdout
  std::string blfPath;     // BLF log; "-" for stdout
  uint64_t count = 0;
  std::vector<FrameFilter> filters;
  Arguments channels; // open strings of -c; none: the channel of --params
};

TimestampMode parseTimestampMode(const std::string &text) {
  if (text == "a") {
    return TimestampMode::Absolute;
  }
  if (text == "d") {
    return TimestampMode::Delta;
  }
  if (text == "z") {
    return TimestampMode::Zero;
  }
  throw UsageError("-t takes a (absolute), d (delta) or z (since the first frame), not '" + text +
                   "'");
}

bool looksLikeFilter(const std::string &word) {
  return word.find_first_of(":~") != std::string::npos;
}

// "-l" takes the word after it as its file ("-": stdout) unless that is an option or a
// filter, so that "-l" alone logs to stdout; "--log-file" always takes one.
Arguments expandLogOption(const Arguments &args) {
  Arguments expanded;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--") {
      expanded.insert(expanded.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    if (args[i] == "-l" && i + 1 < args.size() &&
        (args[i + 1] == STDOUT_PATH || args[i + 1][0] != '-') && !looksLikeFilter(args[i + 1])) {
      expanded.push_back("--log-file");
      expanded.push_back(args[++i]);
    } else {
      expanded.push_back(args[i]);
    }
  }
  return expanded;
}

// The files of -w, -l, -a and -b, in that order.
std::vector<RecordingFile> recordingFiles(const DumpOptions &options) {
  std::vector<RecordingFile> files;
  const RecordingFile all[] = {{options.capturePath, openPcapngCapture},
                               {options.logPath, openCandumpLog},
                               {options.ascPath, openAscLog},
                               {options.blfPath, openBlfLog}};
  for (const RecordingFile &file : all) {
    if (!file.path.empty()) {
      files.push_back(file);
    }
  }
  return files;
}

DumpOptions parseDumpOptions(const Arguments &args) {
  DumpOptions options;
  const std::vector<OptionDefinition> definitions = {
      {'t', "timestamp", true}, {'n', "count", true},  {'L', "log", false},
      {'l', nullptr, false},    {0, "log-file", true}, {'w', "write", true},
      {'c', "channel", true},   {'a', "asc", true},    {'b', "blf", true}};
  OptionParser parser(expandLogOption(args), definitions);
  int option = 0;
  std::string value;
  while (parser.next(option, value)) {
    switch (option) {
    case 't':
      options.timestamps = parseTimestampMode(value);
      break;
    case 'n':
      options.count = parseUnsigned(value, UINT32_MAX, "-n");
      break;
    case 'L':
    case 'l':
      options.logPath = STDOUT_PATH;
      break;
    case OptionParser::longOnlyId(4):
      options.logPath = value;
      break;
    case 'w':
      options.capturePath = value;
      break;
    case 'c':
      options.channels.push_back(value);
      break;
    case 'a':
      options.ascPath = value;
      break;
    case 'b':
      options.blfPath = value;
      break;
    default:
      break;
    }
  }
  const std::vector<RecordingFile> files = recordingFiles(options);
  for (size_t i = 0; i < files.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (files[i].path == STDOUT_PATH && files[j].path == STDOUT_PATH) {
        throw UsageError("only one recording can go to stdout");
      }
      if (namesOneFile(files[i].path, files[j].path)) {
        throw UsageError("two recordings cannot go to one file: " + files[i].path);
      }
    }
  }
  for (const std::string &filter : parser.positionals()) {
    std::string error;
    if (!parseFilters(filter, options.filters, error)) {
      throw UsageError(error);
    }
  }
  return options;
}

// One dumped channel: its session, the mapping of its adapter's clock, its table printer.
struct DumpedChannel {
  DumpedChannel(std::unique_ptr<ChannelSession> opened, TimestampMode mode)
      : session(std::move(opened)), printer(session->name(), mode, false, stdout) {}

  // The host time of a frame just taken from this channel.
  std::int64_t hostMicros(const canalMsg &message) {
    const auto readAt = static_cast<std::int64_t>(wallClockMicros());
    return mapper.toHostMicros(message.timestamp, readAt, [this] {
      return session->driver().dataAvailable(session->handle()) > 0;
    });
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
  for (const std::string &params :
       options.channels.empty() ? Arguments{context.options().params} : options.channels) {
    std::unique_ptr<ChannelSession> session = context.openChannel(params);
    if (!session) {
      return {};
    }
    channels.push_back(std::make_unique<DumpedChannel>(std::move(session), options.timestamps));
  }
  return channels;
}

} // namespace

int dumpCommand(ToolContext &context, const Arguments &args) {
  const DumpOptions options = parseDumpOptions(args);
  const std::vector<std::unique_ptr<DumpedChannel>> channels = openChannels(context, options);
  CaptureRecording recording;
  if (channels.empty() || !recording.open(recordingFiles(options), options.timestamps)) {
    return EXIT_RUNTIME_FAILURE;
  }
  for (const auto &channel : channels) {
    if (!recording.addChannel(channel->session->name())) {
      return EXIT_RUNTIME_FAILURE;
    }
  }
  const bool several = channels.size() > 1;
  const bool table = recordingFiles(options).empty();
  // With several channels the count is shared: each loop stops once it is reached.
  std::atomic<uint64_t> taken{0};
  std::atomic<bool> ended{false};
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
    // Like candump -l: what is recorded to a file is not also printed.
    loop->onFrame = [&, i](const canalMsg &message) {
      if (several && options.count != 0 && taken.fetch_add(1) >= options.count) {
        return true; // beyond the count, in another channel's last batch
      }
      return recording.record(i, table ? 0 : channel.hostMicros(message), message);
    };
    loop->onBatchEnd = [&] { return recording.flush(); };
    loops.push_back(std::move(loop));
  }
  ReceiveLoop &first = *loops.front();
  first.statusText = [&] {
    return receiveStatus(*channels.front()->session, first.received, rate.update(first.received));
  };
  const int result = runLoops(loops, ended);
  if (result != EXIT_OK) {
    return result;
  }
  return recording.finish() ? EXIT_OK : EXIT_RUNTIME_FAILURE;
}

} // namespace canaltool
