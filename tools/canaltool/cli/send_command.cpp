// send: transmit frames given in cansend's syntax, then wait until the adapter has sent
// them, so that closing the channel does not discard them.
#include "cli/commands.h"
#include "common/frame_syntax.h"
#include "common/option_parser.h"
#include "driver/channel_session.h"

namespace canaltool {
namespace {

// Parses the frames on the command line, sends them one after the other and waits for them to
// leave the adapter. The parsing is complete before the channel is opened, so one bad frame means
// that none is sent. This limit, in milliseconds, applies to each blocking send and not to the
// whole list.
constexpr uint32_t SEND_WAIT_MS = 1000;

std::vector<canalMsg> parseSendArguments(const Arguments &args) {
  OptionParser parser(args, {});
  int option = 0;
  std::string value;
  // No options are defined, but the parser must still be run to the end to collect the positional
  // words.
  while (parser.next(option, value)) {
  }
  if (parser.positionals().empty()) {
    throw UsageError("send needs a frame: ID#DATA or ID#R");
  }
  std::vector<canalMsg> frames;
  for (const std::string &text : parser.positionals()) {
    canalMsg message{};
    std::string error;
    if (!parseFrame(text, message, error)) {
      throw UsageError("bad frame '" + text + "': " + error);
    }
    frames.push_back(message);
  }
  return frames;
}

} // namespace

int sendCommand(ToolContext &context, const Arguments &args) {
  const std::vector<canalMsg> frames = parseSendArguments(args);
  const std::unique_ptr<ChannelSession> channel = context.openChannel();
  if (!channel) {
    return EXIT_RUNTIME_FAILURE;
  }
  ChannelSession &session = *channel;
  uint32_t baseline = 0;
  // Must be read before the first send: the wait at the end counts from here, and a later reading
  // could already include some of these frames.
  if (!session.transmittedFrames(baseline)) {
    return EXIT_RUNTIME_FAILURE;
  }
  // Stops at the first failure; frames sent before it are not taken back.
  for (const canalMsg &message : frames) {
    const int32_t rc = session.driver().blockingSend(session.handle(), &message, SEND_WAIT_MS);
    if (rc != CANAL_ERROR_SUCCESS) {
      printCallFailure("CanalBlockingSend", rc);
      return EXIT_RUNTIME_FAILURE;
    }
  }
  return session.waitForTransmission(baseline, static_cast<uint32_t>(frames.size()))
             ? EXIT_OK
             : EXIT_RUNTIME_FAILURE;
}

} // namespace canaltool
