// top: a live view of the ids on one or several channels, full screen on a terminal, else a
// table printed now and then.
#include <cmath>
#include <cstdlib>

#include "cli/commands.h"
#include "common/option_parser.h"
#include "top/top.h"

namespace canaltool {
namespace {

// The error text in parseTopOptions and the help state this bound and the 3600 as plain text, so
// they have to change together.
constexpr double MIN_INTERVAL_SECONDS = 0.05;

SortOrder parseOrder(const std::string &text) {
  if (text == "id") {
    return SortOrder::Id;
  }
  if (text == "rate") {
    return SortOrder::Rate;
  }
  if (text == "age") {
    return SortOrder::Age;
  }
  throw UsageError("-s takes id, rate or age, not '" + text + "'");
}

TopOptions parseTopOptions(const Arguments &args) {
  TopOptions options;
  OptionParser parser(
      args,
      {{'c', "channel", true}, {'d', "delay", true}, {'n', "count", true}, {'s', "sort", true}});
  int option = 0;
  std::string value;
  while (parser.next(option, value)) {
    switch (option) {
    case 'c':
      // Each -c adds a channel, in the order given; the other options keep their last value.
      options.channels.push_back(value);
      break;
    case 'd': {
      char *end = nullptr;
      options.interval = std::strtod(value.c_str(), &end);
      // end at the start means no number was read, and a character left over refuses "0.5s".
      // strtod also reads "nan", which would slip through both range comparisons, so isfinite is
      // needed.
      if (end == value.c_str() || *end != '\0' || !std::isfinite(options.interval) ||
          options.interval < MIN_INTERVAL_SECONDS || options.interval > 3600) {
        throw UsageError("-d takes seconds from 0.05 to 3600, not '" + value + "'");
      }
      break;
    }
    case 'n':
      options.refreshes = parseUnsigned(value, UINT32_MAX, "-n");
      break;
    case 's':
      options.order = parseOrder(value);
      break;
    default:
      break;
    }
  }
  if (!parser.positionals().empty()) {
    throw UsageError("top takes no argument '" + parser.positionals().front() + "'");
  }
  return options;
}

} // namespace

int topCommand(ToolContext &context, const Arguments &args) {
  // The options are parsed before top is entered, so a usage error is thrown while the screen is
  // still untouched.
  return top(context, parseTopOptions(args));
}

} // namespace canaltool
