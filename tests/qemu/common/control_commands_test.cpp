// The control commands as both firmwares answer them: the words parsed, the adapter chosen by
// its serial, and what an adapter's firmware cannot do refused rather than ignored.
#include "control_commands.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace canalusb::qemu {
namespace {

// Writes down each control it is given, as "name arguments". With pipes it stands for the
// FunctionFS firmware, without them for canalusb_redir (which counts class requests, and
// frames as both do).
class RecordingAdapter final : public ControlledAdapter, public PipeControls {
public:
  RecordingAdapter(std::string serial, bool hasPipes)
      : serial_(std::move(serial)), hasPipes_(hasPipes) {}

  const std::string &serialText() const override { return serial_; }
  const char *unplug() override {
    record("unplug");
    // std::exchange clears the flag and gives its old value in one step: the first unplug
    // succeeds, a second gets the reason. The call is recorded before that, so refused calls show
    // up too.
    return std::exchange(plugged_, false) ? nullptr : "not plugged in";
  }
  const char *replug() override {
    record("replug");
    // The mirror image of unplug(): plugged_ starts true, so a replug on a new adapter is refused.
    return std::exchange(plugged_, true) ? "not unplugged" : nullptr;
  }
  // Bytes are written in decimal, each after a space, so 0aFF is recorded as "inject 10 255" and
  // an empty packet as plain "inject". An oversized packet is recorded in full before it is
  // refused, which shows that the command passes the length on unchecked.
  sim::InjectResult inject(const uint8_t *bytes, uint32_t length) override {
    std::string values;
    for (uint32_t k = 0; k < length; ++k) {
      values += ' ';
      values += std::to_string(bytes[k]);
    }
    record("inject" + values);
    return length > 64 ? sim::InjectResult::TooLong : sim::InjectResult::Queued;
  }
  void forceResult(uint8_t request, uint8_t code) override {
    record("result " + std::to_string(request) + " " + std::to_string(code));
  }
  PipeControls *pipeControls() override { return hasPipes_ ? this : nullptr; }
  // The inherited version goes through pipeControls() and would give nullptr without pipes; this
  // override lets both kinds of adapter count frames.
  FrameControls *frameControls() override { return this; }
  std::optional<uint32_t> classRequests() const override {
    // Only the adapter without pipes counts class requests, so each kind has something the other
    // must answer as unsupported.
    return hasPipes_ ? std::nullopt : std::optional<uint32_t>(7);
  }

  void stallRequest(uint8_t request, bool stalled) override {
    record("stall " + std::to_string(request) + (stalled ? " on" : " off"));
  }
  void setBulkIn(bool serving) override { record(serving ? "in go" : "in stop"); }
  void setBulkOut(bool serving) override { record(serving ? "out go" : "out stop"); }
  bool feed(uint32_t count) override {
    record("feed " + std::to_string(count));
    return true;
  }
  void setAnswering(bool answering) override { record(answering ? "answer on" : "answer off"); }
  // A fixed count, and not recorded, so the "transmitted" cases expect no calls.
  uint32_t transmittedFrames() override { return 42; }
  // Never waits and ignores the limit: a target up to 42 counts as reached and 43 as timed out,
  // which covers both answers without a delay.
  bool awaitTransmitted(uint32_t target, std::chrono::milliseconds) override {
    record("await " + std::to_string(target));
    return target <= 42;
  }

  std::string calls; // one line each

private:
  void record(const std::string &call) { calls += call + "\n"; }

  const std::string serial_;
  const bool hasPipes_;
  bool plugged_ = true;
};

struct CommandCase {
  std::string line;
  std::string answer;
  std::string calls; // what the adapters were told
};

// Each parameter is one command line with its full expected answer and the calls it should cause.
class ControlCommand : public ::testing::TestWithParam<CommandCase> {};

TEST_P(ControlCommand, AnswersAndTellsTheAdapterNamedByItsSerial) {
  // Both adapters are built anew for each case, so a case that unplugs one can't affect the next.
  RecordingAdapter gadget("GADGET", true);
  RecordingAdapter redir("REDIR", false);
  const std::vector<ControlledAdapter *> adapters{&gadget, &redir};
  EXPECT_EQ(runControlCommand(GetParam().line, adapters), GetParam().answer);
  // Joining both records also catches a command that reaches both adapters, or one that is refused
  // but still calls a control.
  EXPECT_EQ(gadget.calls + redir.calls, GetParam().calls);
}

// Builds the expected record of a long packet, where writing out 65 zeros by hand would hide the
// count.
std::string repeated(const std::string &text, int times) {
  std::string all;
  for (int k = 0; k < times; ++k) {
    all += text;
  }
  return all;
}

// Written out again because the constant of the same name in control_commands.cpp sits in an
// unnamed namespace and can't be reached from here.
const std::string UNSUPPORTED = "error: not supported by this adapter";

// An empty calls string means that no recorded control was called, which is how the cases show
// that bad arguments are refused first. Request codes are read as hex but recorded in decimal, so
// 1A appears as 26. The code 100 is refused because it is 256 and doesn't fit a byte. The 130
// zeros are 65 bytes, one more than a packet may hold, and a lone digit fails because it is half a
// byte.
INSTANTIATE_TEST_SUITE_P(
    Commands, ControlCommand,
    ::testing::Values(
        CommandCase{"unplug REDIR", "ok", "unplug\n"},
        CommandCase{"replug GADGET", "error: not unplugged", "replug\n"},
        CommandCase{"unplug NOBODY", "error: no adapter 'NOBODY'", ""},
        CommandCase{"", "error: no adapter ''", ""},
        CommandCase{"eject GADGET", "error: unknown command 'eject'", ""},
        CommandCase{"inject REDIR 0aFF", "ok", "inject 10 255\n"},
        CommandCase{"inject GADGET", "ok", "inject\n"},
        CommandCase{"inject GADGET " + std::string(130, '0'), "error: longer than 64 bytes",
                    "inject" + repeated(" 0", 65) + "\n"},
        CommandCase{"inject GADGET 0", "error: not hex bytes", ""},
        CommandCase{"inject GADGET 0x", "error: not hex bytes", ""},
        CommandCase{"result REDIR 9 5", "ok", "result 9 5\n"},
        CommandCase{"result GADGET 1A 0", "ok", "result 26 0\n"},
        CommandCase{"result GADGET 100 5", "error: usage: result SERIAL REQUEST CODE", ""},
        CommandCase{"result GADGET 9", "error: usage: result SERIAL REQUEST CODE", ""},
        CommandCase{"stall GADGET 9 on", "ok", "stall 9 on\n"},
        CommandCase{"stall GADGET 9 yes", "error: usage: stall SERIAL REQUEST on|off", ""},
        CommandCase{"bulk GADGET in stop", "ok", "in stop\n"},
        CommandCase{"bulk GADGET out go", "ok", "out go\n"},
        CommandCase{"bulk GADGET both go", "error: usage: bulk SERIAL in|out stop|go", ""},
        CommandCase{"answer GADGET on", "ok", "answer on\n"},
        CommandCase{"answer GADGET off", "ok", "answer off\n"},
        CommandCase{"answer GADGET", "error: usage: answer SERIAL on|off", ""},
        CommandCase{"answer REDIR on", UNSUPPORTED, ""},
        CommandCase{"feed GADGET 3", "ok", "feed 3\n"},
        CommandCase{"feed GADGET -1", "error: usage: feed SERIAL COUNT", ""},
        CommandCase{"transmitted GADGET", "ok 42", ""},
        CommandCase{"await GADGET 42", "ok", "await 42\n"},
        CommandCase{"await GADGET 43", "error: not transmitted in time", "await 43\n"},
        CommandCase{"await GADGET", "error: usage: await SERIAL COUNT", ""},
        CommandCase{"class-requests REDIR", "ok 7", ""},
        CommandCase{"class-requests GADGET", UNSUPPORTED, ""},
        CommandCase{"stall REDIR 9 on", UNSUPPORTED, ""},
        CommandCase{"bulk REDIR in stop", UNSUPPORTED, ""},
        CommandCase{"feed REDIR 3", "ok", "feed 3\n"},
        CommandCase{"transmitted REDIR", "ok 42", ""},
        CommandCase{"await REDIR 43", "error: not transmitted in time", "await 43\n"}));

} // namespace
} // namespace canalusb::qemu
