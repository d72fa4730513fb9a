/*
 * Runs one command line against the gadget adapters and words the answer. The line is split at
 * white space; its second word picks the adapter, and a chain of comparisons then finds the
 * command, which reads its own arguments from what is left of the stream. Each branch checks its
 * arguments before it touches the adapter and returns at once, so reaching the end means that the
 * command is unknown.
 */
#include "control_commands.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <sstream>

#include "gadget_adapter.h"

namespace canalusb::qemu {
namespace {

constexpr auto AWAIT_LIMIT = std::chrono::seconds(60);

bool parseHexBytes(const std::string &text, std::vector<uint8_t> *bytes) {
  // Each byte needs two digits, so an odd length is refused before anything is stored.
  if (text.size() % 2 != 0) {
    return false;
  }
  for (size_t at = 0; at < text.size(); at += 2) {
    char *end = nullptr;
    const std::string pair = text.substr(at, 2);
    const unsigned long value = std::strtoul(pair.c_str(), &end, 16);
    // strtoul has to use up both characters: in "0x" it stops after the 0, so the pair is refused.
    // Bytes from earlier pairs are already in the vector by then, so a caller must drop it on
    // failure.
    if (end != pair.c_str() + 2) {
      return false;
    }
    bytes->push_back(static_cast<uint8_t>(value));
  }
  return true;
}

bool parseCount(const std::string &text, uint32_t limit, uint32_t *value) {
  char *end = nullptr;
  const unsigned long parsed = std::strtoul(text.c_str(), &end, 10);
  // The empty text is tested separately because strtoul would report it as fully read. Trailing
  // characters, as in "3x", are refused, and value is written only on success.
  if (text.empty() || *end != '\0' || parsed > limit) {
    return false;
  }
  *value = static_cast<uint32_t>(parsed);
  return true;
}

bool parseHexByte(const std::string &text, uint8_t *value) {
  char *end = nullptr;
  const unsigned long parsed = std::strtoul(text.c_str(), &end, 16);
  // Base 16 without need of a prefix: "1A" gives 26, while "100" gives 256 and is out of range.
  if (text.empty() || *end != '\0' || parsed > 0xFF) {
    return false;
  }
  *value = static_cast<uint8_t>(parsed);
  return true;
}

const char *injectAnswer(sim::InjectResult result) {
  switch (result) {
  case sim::InjectResult::Queued:
    return "ok";
  case sim::InjectResult::TooLong:
    return "error: longer than 64 bytes";
  case sim::InjectResult::FifoFull:
    return "error: the IN FIFO is full";
  // Takes every result not named above.
  default:
    return "error: unplugged";
  }
}

} // namespace

std::string runControlCommand(const std::string &line,
                              const std::vector<GadgetAdapter *> &adapters) {
  std::istringstream words(line);
  std::string command;
  std::string serial;
  words >> command >> serial;
  GadgetAdapter *adapter = nullptr;
  // Runs through the whole list, so the last adapter with a matching serial wins.
  for (GadgetAdapter *candidate : adapters) {
    if (candidate->serialText() == serial) {
      adapter = candidate;
    }
  }
  // An empty line has an empty serial and normally ends here.
  if (adapter == nullptr) {
    return "error: no adapter '" + serial + "'";
  }
  if (command == "unplug") {
    return adapter->unplug() ? "ok" : "error: not plugged in";
  }
  if (command == "replug") {
    return adapter->replug() ? "ok" : "error: not unplugged";
  }
  if (command == "inject") {
    std::string hex;
    words >> hex;
    std::vector<uint8_t> bytes;
    if (!parseHexBytes(hex, &bytes)) {
      return "error: not hex bytes";
    }
    return injectAnswer(adapter->inject(bytes.data(), static_cast<uint32_t>(bytes.size())));
  }
  if (command == "result") {
    std::string request;
    std::string code;
    words >> request >> code;
    uint8_t requestCode = 0;
    uint8_t resultCode = 0;
    // Words missing from the line are empty strings, which parseHexByte refuses, so a short line
    // gets the usage answer.
    if (!parseHexByte(request, &requestCode) || !parseHexByte(code, &resultCode)) {
      return "error: usage: result SERIAL REQUEST CODE";
    }
    adapter->forceResult(requestCode, resultCode);
    return "ok";
  }
  if (command == "stall") {
    std::string request;
    std::string state;
    words >> request >> state;
    uint8_t requestCode = 0;
    if (!parseHexByte(request, &requestCode) || (state != "on" && state != "off")) {
      return "error: usage: stall SERIAL REQUEST on|off";
    }
    adapter->stallRequest(requestCode, state == "on");
    return "ok";
  }
  if (command == "bulk") {
    std::string pipe;
    std::string state;
    words >> pipe >> state;
    // Both words are checked together, so the plain else branches below can only mean "out" and
    // "stop".
    if ((pipe != "in" && pipe != "out") || (state != "stop" && state != "go")) {
      return "error: usage: bulk SERIAL in|out stop|go";
    }
    if (pipe == "in") {
      adapter->setBulkIn(state == "go");
    } else {
      adapter->setBulkOut(state == "go");
    }
    return "ok";
  }
  std::string count;
  // Read ahead for the three commands below; "transmitted" ignores it.
  words >> count;
  uint32_t frames = 0;
  if (command == "feed") {
    // The limit is the FIFO's total size; whether that many slots are free right now is for feed()
    // to say.
    if (!parseCount(count, sim::IN_FIFO_FRAMES, &frames)) {
      return "error: usage: feed SERIAL COUNT";
    }
    return adapter->feed(frames) ? "ok" : "error: the IN FIFO has no room";
  }
  if (command == "transmitted") {
    return "ok " + std::to_string(adapter->transmittedFrames());
  }
  if (command == "await") {
    if (!parseCount(count, UINT32_MAX, &frames)) {
      return "error: usage: await SERIAL COUNT";
    }
    return adapter->awaitTransmitted(frames, AWAIT_LIMIT) ? "ok" : "error: not transmitted in time";
  }
  return "error: unknown command '" + command + "'";
}

} // namespace canalusb::qemu
