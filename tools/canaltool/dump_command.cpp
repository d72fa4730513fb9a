// dump: print the frames an adapter receives, one a line, in candump's layouts, or record
// them in a pcapng capture or a candump log.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "capture_writer.h"
#include "channel_session.h"
#include "commands.h"
#include "option_parser.h"
#include "receive_loop.h"
#include "status_text.h"
#include "timestamp_mapper.h"

namespace canaltool {
namespace {

constexpr const char *STDOUT_PATH = "-";

struct DumpOptions {
  TimestampMode timestamps = TimestampMode::None;
  std::string logPath;     // candump's log format; "-" for stdout
  std::string capturePath; // pcapng; "-" for stdout
  uint64_t count = 0;
  std::vector<FrameFilter> filters;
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

// "-l" takes the word after it as its file unless that is an option or a filter, so that
// "-l" alone logs to stdout; "--log-file" always takes one.
Arguments expandLogOption(const Arguments &args) {
  Arguments expanded;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--") {
      expanded.insert(expanded.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    if (args[i] == "-l" && i + 1 < args.size() && args[i + 1][0] != '-' &&
        !looksLikeFilter(args[i + 1])) {
      expanded.push_back("--log-file");
      expanded.push_back(args[++i]);
    } else {
      expanded.push_back(args[i]);
    }
  }
  return expanded;
}

DumpOptions parseDumpOptions(const Arguments &args) {
  DumpOptions options;
  const std::vector<OptionDefinition> definitions = {
      {'t', "timestamp", true}, {'n', "count", true},  {'L', "log", false},
      {'l', nullptr, false},    {0, "log-file", true}, {'w', "write", true}};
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
    default:
      break;
    }
  }
  if (options.logPath == STDOUT_PATH && options.capturePath == STDOUT_PATH) {
    throw UsageError("the log and the capture cannot both go to stdout");
  }
  for (const std::string &filter : parser.positionals()) {
    std::string error;
    if (!parseFilters(filter, options.filters, error)) {
      throw UsageError(error);
    }
  }
  return options;
}

// The files dump records into, with host times mapped from the adapter's stamps.
struct Recording {
  struct Output {
    std::string path;
    std::unique_ptr<CaptureWriter> writer;
    uint32_t channel = 0;
  };
  std::vector<Output> outputs;
  TimestampMapper mapper;

  bool add(const std::string &path, std::unique_ptr<CaptureWriter> writer,
           const std::string &channelName) {
    Output output{path, std::move(writer), 0};
    if (!output.writer->addChannel(channelName, output.channel)) {
      return failed(output);
    }
    outputs.push_back(std::move(output));
    return true;
  }

  bool record(ChannelSession &session, const canalMsg &message) {
    const auto readAt = static_cast<std::int64_t>(wallClockMicros());
    const std::int64_t hostMicros = mapper.toHostMicros(message.timestamp, readAt, [&] {
      return session.driver().dataAvailable(session.handle()) > 0;
    });
    for (Output &output : outputs) {
      if (!output.writer->write(output.channel, hostMicros, message)) {
        return failed(output);
      }
    }
    return true;
  }

  bool flush() {
    for (Output &output : outputs) {
      if (!output.writer->flush()) {
        return failed(output);
      }
    }
    return true;
  }

  static bool failed(const Output &output) {
    printError("cannot write " + (output.path == STDOUT_PATH ? "stdout" : output.path) + ": " +
               std::strerror(errno));
    return false;
  }
};

// Opens the files of the options; false (with the reason printed) when one cannot be made.
bool openRecording(const DumpOptions &options, const std::string &channelName,
                   Recording &recording) {
  const struct {
    const std::string &path;
    std::unique_ptr<CaptureWriter> (*open)(const std::string &, std::string &);
  } files[] = {{options.capturePath, openPcapngCapture}, {options.logPath, openCandumpLog}};
  for (const auto &file : files) {
    if (file.path.empty()) {
      continue;
    }
    std::string error;
    std::unique_ptr<CaptureWriter> writer = file.open(file.path, error);
    if (!writer) {
      printError(error);
      return false;
    }
    if (!recording.add(file.path, std::move(writer), channelName)) {
      return false;
    }
  }
  return true;
}

} // namespace

int dumpCommand(ToolContext &context, const Arguments &args) {
  const DumpOptions options = parseDumpOptions(args);
  const std::unique_ptr<ChannelSession> channel = context.openChannel();
  if (!channel) {
    return EXIT_RUNTIME_FAILURE;
  }
  ChannelSession &session = *channel;
  Recording recording;
  if (!openRecording(options, session.name(), recording)) {
    return EXIT_RUNTIME_FAILURE;
  }
  FramePrinter printer(session.name(), options.timestamps, false, stdout);
  StatusLine status;
  RateMeter rate;
  ReceiveLoop loop{session, printer, status, options.filters, options.count, {}, {}};
  loop.statusText = [&] {
    return receiveStatus(session, loop.received, rate.update(loop.received));
  };
  if (!recording.outputs.empty()) {
    // Like candump -l: what is recorded to a file is not also printed.
    loop.onFrame = [&](const canalMsg &message) { return recording.record(session, message); };
    loop.onBatchEnd = [&] { return recording.flush(); };
  }
  const int result = loop.run();
  return recording.flush() ? result : EXIT_RUNTIME_FAILURE;
}

} // namespace canaltool
