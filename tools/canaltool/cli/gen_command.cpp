// gen: cangen-like traffic on one adapter.
#include <atomic>
#include <chrono>
#include <thread>

#include "cli/commands.h"
#include "common/interrupt_flag.h"
#include "common/option_parser.h"
#include "common/status_line.h"
#include "driver/channel_session.h"
#include "driver/status_text.h"
#include "traffic/transmit_loop.h"

namespace canaltool {
namespace {

// cangen's default gap between frames.
constexpr uint32_t DEFAULT_GAP_MS = 200;
constexpr uint32_t MAX_GAP_MS = 3600 * 1000;
constexpr unsigned STATUS_POLL_MS = 100;

struct GenOptions {
  GeneratorConfig generator;
  uint32_t gapMs = DEFAULT_GAP_MS;
  uint64_t count = 0;
};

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
    case OptionParser::longOnlyId(7): // --seed, the eighth definition
      options.generator.seed = parseUnsigned(value, UINT32_MAX, "--seed");
      break;
    }
  }
  if (!parser.positionals().empty()) {
    throw UsageError("gen takes no argument '" + parser.positionals().front() + "'");
  }
  checkGeneratorConfig(options.generator);
  return options;
}

// With a terminal, the status line is drawn beside the sending thread.
int runWithStatusLine(TransmitLoop &loop, StatusLine &status, uint32_t baseline) {
  int result = EXIT_OK;
  std::atomic<bool> done{false};
  std::thread sender([&] {
    result = loop.run();
    done.store(true);
  });
  RateMeter rate;
  while (!done.load()) {
    if (status.due()) {
      const uint64_t sent = loop.sent.load();
      status.show(transmitStatus(loop.session, sent, rate.update(sent), baseline));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(STATUS_POLL_MS));
  }
  sender.join();
  status.clear();
  return result;
}

} // namespace

int genCommand(ToolContext &context, const Arguments &args) {
  const GenOptions options = parseGenOptions(args);
  const std::unique_ptr<ChannelSession> channel = context.openChannel();
  if (!channel) {
    return EXIT_RUNTIME_FAILURE;
  }
  ChannelSession &session = *channel;
  uint32_t baseline = 0;
  if (!session.transmittedFrames(baseline)) {
    return EXIT_RUNTIME_FAILURE;
  }
  TrafficGenerator generator(options.generator);
  TransmitLoop loop{session, generator, options.gapMs, options.count, {}};
  StatusLine status;
  const int result = status.enabled() ? runWithStatusLine(loop, status, baseline) : loop.run();
  if (result != EXIT_OK || interrupted()) {
    return result;
  }
  return session.waitForTransmission(baseline, static_cast<uint32_t>(loop.sent.load()))
             ? EXIT_OK
             : EXIT_RUNTIME_FAILURE;
}

} // namespace canaltool
