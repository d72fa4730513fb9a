/*
 * Turns one text line into a call on one adapter and its outcome into one answer line. The first
 * two words are the command and the serial; the serial picks the adapter before the command is
 * looked at. Commands for any adapter are handled directly, while the pipe and frame commands
 * first ask the adapter for that set of controls and then go to a helper, which reads the
 * remaining words from the same stream. Arguments are checked in full before the adapter is told
 * anything, so a malformed line changes nothing.
 */
#include "control_commands.h"

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <sstream>

namespace canalusb::qemu {
namespace {

// Converts to the milliseconds awaitTransmitted takes, here 60000.
constexpr auto AWAIT_LIMIT = std::chrono::seconds(60);
constexpr const char *UNSUPPORTED = "error: not supported by this adapter";

// Hex digits to bytes, every pair one byte; false for anything else.
bool parseHexBytes(const std::string &text, std::vector<uint8_t> *bytes) {
  // Checking the characters first means std::stoul below can't throw and never sees a sign or an
  // "0x" prefix. "0aFF" gives 10 and 255; an empty text is valid and gives no bytes.
  if (text.size() % 2 != 0 ||
      text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    return false;
  }
  for (size_t at = 0; at < text.size(); at += 2) {
    bytes->push_back(static_cast<uint8_t>(std::stoul(text.substr(at, 2), nullptr, 16)));
  }
  return true;
}

bool parseNumber(const std::string &text, int base, unsigned long limit, unsigned long *value) {
  char *end = nullptr;
  const unsigned long parsed = std::strtoul(text.c_str(), &end, base);
  // An empty text needs its own test, because strtoul then leaves end at the terminator as if all
  // had been read. Anything after the number is refused, and so is "-1" for a small limit, since
  // strtoul turns it into ULONG_MAX. On failure the caller's value stays untouched.
  if (text.empty() || *end != '\0' || parsed > limit) {
    return false;
  }
  *value = parsed;
  return true;
}

bool parseCount(const std::string &text, uint32_t limit, uint32_t *value) {
  unsigned long parsed = 0;
  // A refused text leaves parsed at 0, so value is set either way and the return value alone tells
  // whether it counts.
  const bool valid = parseNumber(text, 10, limit, &parsed);
  *value = static_cast<uint32_t>(parsed);
  return valid;
}

bool parseHexByte(const std::string &text, uint8_t *value) {
  unsigned long parsed = 0;
  // "1A" gives 26; "100" is 256, above the limit, and is refused rather than cut to 0.
  const bool valid = parseNumber(text, 16, 0xFF, &parsed);
  *value = static_cast<uint8_t>(parsed);
  return valid;
}

// A null refusal means the control succeeded; otherwise its reason follows the prefix, as in
// "error: not unplugged".
std::string doneOr(const char *refusal) {
  return refusal == nullptr ? "ok" : std::string("error: ") + refusal;
}

const char *injectAnswer(sim::InjectResult result) {
  switch (result) {
  case sim::InjectResult::Queued:
    return "ok";
  case sim::InjectResult::TooLong:
    return "error: longer than 64 bytes";
  case sim::InjectResult::FifoFull:
    return "error: the IN FIFO is full";
  // Any result not listed above, including one added to the enum later, is answered as unplugged.
  default:
    return "error: unplugged";
  }
}

// The commands of the FunctionFS firmware's own controls; words holds the command's
// arguments after the serial.
std::string runPipeCommand(const std::string &command, std::istringstream &words,
                           PipeControls &pipes) {
  if (command == "stall") {
    std::string request;
    std::string state;
    words >> request >> state;
    uint8_t requestCode = 0;
    // A missing word leaves its string empty, which fails these checks, so too few arguments get
    // the usage answer as well.
    if (!parseHexByte(request, &requestCode) || (state != "on" && state != "off")) {
      return "error: usage: stall SERIAL REQUEST on|off";
    }
    pipes.stallRequest(requestCode, state == "on");
    return "ok";
  }
  if (command == "bulk") {
    std::string pipe;
    std::string state;
    words >> pipe >> state;
    if ((pipe != "in" && pipe != "out") || (state != "stop" && state != "go")) {
      return "error: usage: bulk SERIAL in|out stop|go";
    }
    if (pipe == "in") {
      pipes.setBulkIn(state == "go");
    } else {
      pipes.setBulkOut(state == "go");
    }
    return "ok";
  }
  if (command == "answer") {
    std::string state;
    words >> state;
    if (state != "on" && state != "off") {
      return "error: usage: answer SERIAL on|off";
    }
    pipes.setAnswering(state == "on");
    return "ok";
  }
  return "error: unknown command '" + command + "'";
}

// The commands of frames by count; words holds the command's arguments after the serial.
std::string runFrameCommand(const std::string &command, std::istringstream &words,
                            FrameControls &controls) {
  std::string count;
  words >> count;
  uint32_t frames = 0;
  if (command == "feed") {
    // A count above the FIFO's whole size can never fit and is a usage error; a smaller one may
    // still be refused by feed() when too few slots are free.
    if (!parseCount(count, sim::IN_FIFO_FRAMES, &frames)) {
      return "error: usage: feed SERIAL COUNT";
    }
    return controls.feed(frames) ? "ok" : "error: the IN FIFO has no room";
  }
  if (command == "transmitted") {
    return "ok " + std::to_string(controls.transmittedFrames());
  }
  // await
  if (!parseCount(count, UINT32_MAX, &frames)) {
    return "error: usage: await SERIAL COUNT";
  }
  // May hold the calling thread for the full limit, depending on how the adapter waits.
  return controls.awaitTransmitted(frames, AWAIT_LIMIT) ? "ok" : "error: not transmitted in time";
}

bool isOneOf(const std::string &command, std::initializer_list<const char *> names) {
  for (const char *name : names) {
    if (command == name) {
      return true;
    }
  }
  return false;
}

} // namespace

std::string runControlCommand(const std::string &line,
                              const std::vector<ControlledAdapter *> &adapters) {
  std::istringstream words(line);
  std::string command;
  std::string serial;
  words >> command >> serial;
  ControlledAdapter *adapter = nullptr;
  // The search doesn't stop at a match, so of two adapters with the same serial the last one is
  // used.
  for (ControlledAdapter *candidate : adapters) {
    if (candidate->serialText() == serial) {
      adapter = candidate;
    }
  }
  // Comes before the command is examined, so an unknown command for an unknown serial is answered
  // with the missing adapter.
  if (adapter == nullptr) {
    return "error: no adapter '" + serial + "'";
  }
  if (command == "unplug") {
    return doneOr(adapter->unplug());
  }
  if (command == "replug") {
    return doneOr(adapter->replug());
  }
  if (command == "inject") {
    std::string hex;
    words >> hex;
    std::vector<uint8_t> bytes;
    if (!parseHexBytes(hex, &bytes)) {
      return "error: not hex bytes";
    }
    // The length limit is left to the adapter: 130 digits make 65 bytes, which come back as
    // TooLong.
    return injectAnswer(adapter->inject(bytes.data(), static_cast<uint32_t>(bytes.size())));
  }
  if (command == "result") {
    std::string request;
    std::string code;
    words >> request >> code;
    uint8_t requestCode = 0;
    uint8_t resultCode = 0;
    if (!parseHexByte(request, &requestCode) || !parseHexByte(code, &resultCode)) {
      return "error: usage: result SERIAL REQUEST CODE";
    }
    adapter->forceResult(requestCode, resultCode);
    return "ok";
  }
  if (command == "class-requests") {
    const std::optional<uint32_t> received = adapter->classRequests();
    return received ? "ok " + std::to_string(*received) : UNSUPPORTED;
  }
  if (isOneOf(command, {"stall", "bulk", "answer"})) {
    PipeControls *pipes = adapter->pipeControls();
    // Support is decided before the arguments are read, so an adapter without pipes answers the
    // same to a malformed line.
    return pipes != nullptr ? runPipeCommand(command, words, *pipes) : UNSUPPORTED;
  }
  if (isOneOf(command, {"feed", "transmitted", "await"})) {
    FrameControls *frames = adapter->frameControls();
    return frames != nullptr ? runFrameCommand(command, words, *frames) : UNSUPPORTED;
  }
  return "error: unknown command '" + command + "'";
}

} // namespace canalusb::qemu
