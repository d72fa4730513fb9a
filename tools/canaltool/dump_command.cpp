// dump: print the frames an adapter receives, one a line, in candump's layouts.
#include <cstdio>

#include "channel_session.h"
#include "commands.h"
#include "option_parser.h"
#include "receive_loop.h"
#include "status_text.h"

namespace canaltool {
namespace {

struct DumpOptions {
  TimestampMode timestamps = TimestampMode::None;
  bool logFormat = false;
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

DumpOptions parseDumpOptions(const Arguments &args) {
  DumpOptions options;
  OptionParser parser(args, {{'t', "timestamp", true}, {'n', "count", true}, {'L', "log", false}});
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
      options.logFormat = true;
      break;
    default:
      break;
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

} // namespace

int dumpCommand(ToolContext &context, const Arguments &args) {
  const DumpOptions options = parseDumpOptions(args);
  const std::unique_ptr<ChannelSession> channel = context.openChannel();
  if (!channel) {
    return EXIT_RUNTIME_FAILURE;
  }
  ChannelSession &session = *channel;
  FramePrinter printer(session.name(), options.timestamps, options.logFormat, stdout);
  StatusLine status;
  RateMeter rate;
  ReceiveLoop loop{session, printer, status, options.filters, options.count, {}, {}};
  loop.statusText = [&] {
    return receiveStatus(session, loop.received, rate.update(loop.received));
  };
  return loop.run();
}

} // namespace canaltool
