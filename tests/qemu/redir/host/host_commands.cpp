/*
 * Picks a device by its serial string and runs one command on it, giving back the answer line. The
 * device is looked up before the command word is examined, so an unknown command for an unknown
 * serial reports the missing device. Plug state is checked here first, and words beyond those a
 * command reads are ignored.
 */
#include "host_commands.h"

#include <cstdlib>
#include <sstream>

#include "redir_device.h"

namespace canalusb::qemu::redir {
namespace {

// Hex digits to bytes: every pair one byte; false for anything else.
bool parseHex(const std::string &text, std::vector<uint8_t> *bytes) {
  // Checked up front so that std::stoul below never meets text it would throw on. Empty text
  // passes and yields no bytes.
  if (text.size() % 2 != 0 ||
      text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    return false;
  }
  for (size_t at = 0; at < text.size(); at += 2) {
    bytes->push_back(static_cast<uint8_t>(std::stoul(text.substr(at, 2), nullptr, 16)));
  }
  return true;
}

// One byte written as one or two hex digits.
bool parseHexByte(const std::string &text, uint8_t *value) {
  std::vector<uint8_t> bytes;
  // A lone digit gets a leading zero, so "6" is read as "06"; empty text gives zero bytes and
  // "0102" gives two, and both are refused.
  if (!parseHex(text.size() == 1 ? "0" + text : text, &bytes) || bytes.size() != 1) {
    return false;
  }
  *value = bytes[0];
  return true;
}

std::string injected(sim::InjectResult result) {
  switch (result) {
  case sim::InjectResult::Queued:
    return "ok";
  case sim::InjectResult::TooLong:
    return "error: longer than 64 bytes";
  case sim::InjectResult::FifoFull:
    return "error: the IN FIFO is full";
  default:
    return "error: unplugged";
  }
}

} // namespace

std::string runHostCommand(const std::string &line, const std::vector<RedirDevice *> &devices) {
  std::istringstream words(line);
  std::string command;
  std::string serial;
  words >> command >> serial;
  RedirDevice *device = nullptr;
  // There is no early exit: if two devices share a serial, the last one in the list is used.
  for (RedirDevice *candidate : devices) {
    if (candidate->serialText() == serial) {
      device = candidate;
    }
  }
  if (device == nullptr) {
    return "error: no device '" + serial + "'";
  }
  if (command == "unplug") {
    if (!device->plugged()) {
      return "error: not plugged in";
    }
    device->unplug();
    return "ok";
  }
  if (command == "replug") {
    if (device->plugged()) {
      return "error: not unplugged";
    }
    return device->plug() ? "ok" : "error: QEMU does not listen for it";
  }
  if (command == "class-requests") {
    return "ok " + std::to_string(device->classRequests());
  }
  if (command == "inject") {
    std::string hex;
    words >> hex;
    std::vector<uint8_t> bytes;
    // Without a HEX word the string stays empty, which parses, so a packet of length 0 is
    // injected.
    if (!parseHex(hex, &bytes)) {
      return "error: not hex bytes";
    }
    return injected(device->inject(bytes.data(), static_cast<uint32_t>(bytes.size())));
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
    device->forceResult(requestCode, resultCode);
    return "ok";
  }
  return "error: unknown command '" + command + "'";
}

} // namespace canalusb::qemu::redir
