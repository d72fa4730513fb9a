// gen: cangen-like traffic on one adapter.
#include "cli/commands.h"
#include "common/option_parser.h"
#include "traffic/gen.h"

namespace canaltool {
namespace {

// Turns the command line of gen into GenOptions and hands them to the traffic generator. The gap
// and the count belong to the run itself, while the settings that shape the frames go into the
// nested generator configuration. That configuration is checked as a whole once the options are
// read. The gap limit here is one hour in milliseconds.
constexpr uint32_t MAX_GAP_MS = 3600 * 1000;

GenOptions parseGenOptions(const Arguments &args) {
  GenOptions options;
  OptionParser parser(args, {{'g', "gap", true},
                             {'n', "count", true},
                             {'e', "extended", false},
                             {'R', "remote", false},
                             {'I', "id", true},
                             {'L', "length", true},
                             {'D', "data", true},
                             {0, "seed", true}});
  int option = 0;
  std::string value;
  // Each option overwrites what it set before, so the last of a repeated option counts.
  while (parser.next(option, value)) {
    switch (option) {
    case 'g':
      options.gapMs = parseUnsigned(value, MAX_GAP_MS, "-g");
      break;
    case 'n':
      options.count = parseUnsigned(value, UINT32_MAX, "-n");
      break;
    case 'e':
      options.generator.extended = true;
      break;
    case 'R':
      options.generator.remote = true;
      break;
    case 'I':
      parseIdMode(value, options.generator);
      break;
    case 'L':
      parseLengthMode(value, options.generator);
      break;
    case 'D':
      parseDataMode(value, options.generator);
      break;
    // The id is the zero-based position in the list above, so an option inserted before --seed
    // means changing this number.
    case OptionParser::longOnlyId(7): // --seed, the eighth definition
      options.generator.seed = parseUnsigned(value, UINT32_MAX, "--seed");
      break;
    }
  }
  if (!parser.positionals().empty()) {
    throw UsageError("gen takes no argument '" + parser.positionals().front() + "'");
  }
  // Runs after the loop so that the check sees the complete combination, whatever order the
  // options came in.
  checkGeneratorConfig(options.generator);
  return options;
}

} // namespace

int genCommand(ToolContext &context, const Arguments &args) {
  return gen(context, parseGenOptions(args));
}

} // namespace canaltool
