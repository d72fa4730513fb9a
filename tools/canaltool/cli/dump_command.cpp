// dump: print the frames an adapter receives, one a line, in candump's layouts, or record
// them in a pcapng capture or a candump log.
#include "cli/commands.h"
#include "common/option_parser.h"
#include "dump/dump.h"
#include "formats/capture_writer.h"

namespace canaltool {
namespace {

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
      {'t', "timestamp", true}, {'n', "count", true}, {'L', "log", false},   {'l', nullptr, false},
      {0, "log-file", true},    {'w', "write", true}, {'c', "channel", true}};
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

} // namespace

int dumpCommand(ToolContext &context, const Arguments &args) {
  return dump(context, parseDumpOptions(args));
}

} // namespace canaltool
