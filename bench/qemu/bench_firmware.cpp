/*
 * Puts each step into a one-line text command for one adapter, sends it with gadgetControl and
 * judges the answer by its first two letters. The target must be taken before the frames are
 * written and awaited afterwards, since it is the current count plus the frames to come.
 */
#include "bench_firmware.h"

#include <cstdio>
#include <string>

#include "bench_window.h"
#include "gadget_control.h"

namespace canalusb::qemu {
namespace {

// "VERB SERIAL [ARGUMENT]"; true when the answer, left in *answer, is "ok" or "ok ...".
bool ask(const char *program, const char *verb, const std::string &argument, std::string *answer,
         const char *serial = BENCH_SERIAL) {
  std::string command = std::string(verb) + " " + serial;
  if (!argument.empty()) {
    command += " " + argument;
  }
  *answer = gadgetControl(command);
  // Searching backwards from position 0 makes this a prefix test.
  if (answer->rfind("ok", 0) != 0) {
    std::fprintf(stderr, "%s: %s: %s\n", program, command.c_str(), answer->c_str());
    return false;
  }
  return true;
}

} // namespace

bool transmitTarget(const char *program, uint32_t frames, uint32_t *target, const char *serial) {
  std::string answer;
  // The shortest usable answer is "ok " and one digit, four characters. With "ok 12" and 5 frames
  // the target is 17.
  if (!ask(program, "transmitted", "", &answer, serial) || answer.size() < 4) {
    return false;
  }
  *target = static_cast<uint32_t>(std::stoul(answer.substr(3))) + frames;
  return true;
}

bool awaitTransmitted(const char *program, uint32_t target, const char *serial) {
  std::string answer;
  return ask(program, "await", std::to_string(target), &answer, serial);
}

bool feedFrames(const char *program, uint32_t frames, const char *serial) {
  std::string answer;
  return ask(program, "feed", std::to_string(frames), &answer, serial);
}

bool setAnswering(const char *program, bool answering) {
  std::string answer;
  return ask(program, "answer", answering ? "on" : "off", &answer);
}

} // namespace canalusb::qemu
