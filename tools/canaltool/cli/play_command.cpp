// play: send a recording (a candump log or a pcapng capture) to channels with the timing it
// was recorded with, like canplayer.
#include <cmath>
#include <cstdlib>

#include "cli/commands.h"
#include "common/option_parser.h"
#include "replay/replay.h"

namespace canaltool {
namespace {

// Reads the options of play, checks them and starts the replay. Each value is checked as it is
// read, and the number of recordings after the loop, so a bad command line is refused before play
// is called. The result is a PlayOptions with the path, speed, number of passes and the channel
// parameters for each recorded interface.
constexpr double MAX_SPEED = 1e6;

double parseSpeed(const std::string &text) {
  char *end = nullptr;
  const double speed = std::strtod(text.c_str(), &end);
  // The end pointer catches trailing text such as "2x", and the finite test catches "inf" and
  // "nan", which strtod accepts. Empty text needs its own test because there the end pointer
  // stands on the terminator.
  if (text.empty() || *end != '\0' || !std::isfinite(speed) || speed <= 0 || speed > MAX_SPEED) {
    throw UsageError("--speed must be a number above 0 (2: twice as fast), not '" + text + "'");
  }
  return speed;
}

PlayOptions parsePlayOptions(const Arguments &args) {
  PlayOptions options;
  OptionParser parser(
      args,
      {{0, "speed", true}, {'l', "loop", true}, {'I', "ignore-timing", false}, {0, "map", true}});
  int option = 0;
  std::string value;
  while (parser.next(option, value)) {
    if (option == OptionParser::longOnlyId(0)) {
      options.speed = parseSpeed(value);
    } else if (option == 'l') {
      // 0 passes stands for endless and is reached only through "i"; a typed 0 is refused below.
      options.passes = value == "i" ? 0 : parseUnsigned(value, UINT32_MAX, "--loop");
      if (value != "i" && options.passes == 0) {
        throw UsageError("--loop takes a number of passes of 1 or more, or i (until Ctrl-C)");
      }
    } else if (option == 'I') {
      options.ignoreTiming = true;
    } else if (option == OptionParser::longOnlyId(3)) {
      // Splits at the first '=', so PARAMS may contain more of them. Both sides must be non-empty.
      const size_t equals = value.find('=');
      if (equals == 0 || equals == std::string::npos || equals + 1 == value.size()) {
        throw UsageError("--map takes IFACE=PARAMS, not '" + value + "'");
      }
      // A second --map for the same interface replaces the first.
      options.channelOf[value.substr(0, equals)] = value.substr(equals + 1);
    }
  }
  if (parser.positionals().size() != 1) {
    throw UsageError("play needs one recording: a candump log or a pcapng capture");
  }
  options.path = parser.positionals()[0];
  return options;
}

} // namespace

int playCommand(ToolContext &context, const Arguments &args) {
  return play(context, parsePlayOptions(args));
}

} // namespace canaltool
