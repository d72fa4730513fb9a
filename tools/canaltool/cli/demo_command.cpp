// demo: one simulated adapter generates traffic, a second one dumps it, and both show
// their statistics at the end.
#include "cli/commands.h"
#include "common/option_parser.h"
#include "traffic/demo.h"

namespace canaltool {
namespace {

constexpr uint32_t MAX_SECONDS = 24 * 3600;
constexpr uint32_t MAX_GAP_MS = 60 * 1000;

DemoOptions parseDemoOptions(const Arguments &args) {
  DemoOptions options;
  // --tx and --rx have no short names: they are told apart by their place in the list.
  const int txOption = OptionParser::longOnlyId(2);
  const int rxOption = OptionParser::longOnlyId(3);
  OptionParser parser(
      args, {{'s', "seconds", true}, {'g', "gap", true}, {0, "tx", true}, {0, "rx", true}});
  int option = 0;
  std::string value;
  while (parser.next(option, value)) {
    if (option == 's') {
      options.seconds = parseUnsigned(value, MAX_SECONDS, "--seconds");
    } else if (option == 'g') {
      options.gapMs = parseUnsigned(value, MAX_GAP_MS, "--gap");
    } else if (option == txOption) {
      options.txParams = value;
    } else if (option == rxOption) {
      options.rxParams = value;
    }
  }
  if (!parser.positionals().empty()) {
    throw UsageError("demo takes no argument '" + parser.positionals().front() + "'");
  }
  return options;
}

} // namespace

int demoCommand(ToolContext &context, const Arguments &args) {
  return demo(context, parseDemoOptions(args));
}

} // namespace canaltool
