// sim: the simulated driver's controls for test rigs. "status" and "errors" show and set the
// error state of the channel's adapter; "load" runs a phantom node that loads the bus with
// frames for a while. Each opens the channel of --params: with CANALUSB_SIM_BUS its adapter,
// and the phantom node, are on the bus the other processes of that name share.
#include <chrono>
#include <cstdio>
#include <string>

#include "cli/commands.h"
#include "common/interrupt_flag.h"
#include "common/option_parser.h"
#include "driver/channel_session.h"

namespace canaltool {
namespace {

// In CAN a transmit error count above 255 takes a node off the bus, so 256 is accepted as the one
// value that asks for bus off. The receive count alone can't do that and ends at 255.
constexpr uint32_t BUS_OFF_TRANSMIT_ERRORS = 256;
constexpr uint32_t MAX_RECEIVE_ERRORS = 255;
constexpr uint32_t MAX_PHANTOM_NODE = 7;
constexpr uint32_t MAX_PHANTOM_RATE = 1000000;
constexpr uint32_t STATUS_BUS_OFF = 0x80000000u;
constexpr uint32_t STATUS_PASSIVE = 0x40000000u;
constexpr uint32_t STATUS_WARNING = 0x20000000u;
constexpr unsigned DRAIN_EVERY_MS = 50;

// Tests the most severe bit first, since a status word may carry several at once: 0x60000000 has
// both the passive and the warning bit and is named "error passive". The low bits play no part, so
// 0x40000002 gives the same name.
const char *busStateName(uint32_t status) {
  if ((status & STATUS_BUS_OFF) != 0) {
    return "bus off";
  }
  if ((status & STATUS_PASSIVE) != 0) {
    return "error passive";
  }
  return (status & STATUS_WARNING) != 0 ? "error warning" : "error active";
}

// Must run before a sim control is called: printState and the commands call these pointers without
// testing them. It asks for all three, even where a command uses one, and prints the error itself,
// so callers just return the exit code.
bool requireSimulator(CanalDriver &driver) {
  if (driver.simGetErrorCounters == nullptr || driver.simSetErrorCounters == nullptr ||
      driver.simSetPhantom == nullptr) {
    printError("driver " + driver.path + " is no simulated driver with bus timing controls");
    return false;
  }
  return true;
}

// "SIM00001: error passive (status 0x40000002), transmit errors 130, receive errors 0"
int printState(ChannelSession &session) {
  CanalDriver &driver = session.driver();
  canalStatus status{};
  // The status word is read by channel handle, the error counters below by adapter name, so either
  // call can fail on its own.
  const int32_t rc = driver.getStatus(session.handle(), &status);
  if (rc != CANAL_ERROR_SUCCESS) {
    printCallFailure("CanalGetStatus", rc);
    return EXIT_RUNTIME_FAILURE;
  }
  unsigned int transmit = 0;
  unsigned int receive = 0;
  if (driver.simGetErrorCounters(session.name().c_str(), &transmit, &receive) != 0) {
    printError("the simulated driver has no adapter " + session.name());
    return EXIT_RUNTIME_FAILURE;
  }
  std::printf("%s: %s (status 0x%08X), transmit errors %u, receive errors %u\n",
              session.name().c_str(), busStateName(status.channel_status),
              static_cast<unsigned>(status.channel_status), transmit, receive);
  // Output to a pipe is held back in a buffer; without the flush a script would not see the state
  // until holdChannel has returned.
  std::fflush(stdout);
  return EXIT_OK;
}

// Keeps the channel open for seconds (0: not at all), or until Ctrl-C, taking what it
// receives so that its queue never fills.
void holdChannel(ChannelSession &session, uint32_t seconds) {
  // A steady clock keeps the end in place when the wall clock is set. With 0 seconds the end is
  // already reached at the first test, so nothing is received.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  canalMsg message;
  while (std::chrono::steady_clock::now() < until && !interrupted()) {
    // Ends at the first result other than success, so an empty queue and a failed call both lead
    // to the sleep below.
    while (session.driver().receive(session.handle(), &message) == CANAL_ERROR_SUCCESS) {
    }
    (void)sleepUnlessInterrupted(DRAIN_EVERY_MS);
  }
}

// The bit rate in bit/s of a "DEVICEID;SERIAL;BITRATE" open string; 0 for explicit timing
// or anything else.
uint32_t bitRateOf(const std::string &params) {
  std::string field;
  int index = 0;
  // The added ';' ends the last field like the others. In "1;SIM00001;500" the third ';' is met
  // with index 2 and field "500", giving 500000. "1;SIM00001" reaches index 2 with an empty field
  // and gives 0.
  for (const char c : params + ";") {
    if (c == ';') {
      if (index == 2) {
        break;
      }
      ++index;
      field.clear();
    } else if (c != ' ' && c != '\t') {
      field += c;
    }
  }
  // Four digits at most keep stoul from throwing and the product within 32 bits: 9999 becomes
  // 9999000. A field of "0", which announces explicit timing, passes and yields 0 by the
  // multiplication.
  if (index != 2 || field.empty() || field.find_first_not_of("0123456789") != std::string::npos ||
      field.size() > 4) {
    return 0;
  }
  return static_cast<uint32_t>(std::stoul(field)) * 1000;
}

int statusCommand(ToolContext &context, const Arguments &args) {
  // Refused before the channel is opened, so a mistyped command leaves the adapter alone.
  if (!args.empty()) {
    throw UsageError("sim status takes no argument '" + args.front() + "'");
  }
  const std::unique_ptr<ChannelSession> session = context.openChannel();
  if (!session || !requireSimulator(session->driver())) {
    return EXIT_RUNTIME_FAILURE;
  }
  return printState(*session);
}

// Checks the whole command line first, then sets the counters, reads them back through printState
// and holds the channel. The state printed is thus what the driver reports, not an echo of the
// arguments.
int errorsCommand(ToolContext &context, const Arguments &args) {
  OptionParser parser(args, {{0, "seconds", true}});
  int option = 0;
  std::string value;
  uint32_t seconds = 0;
  // The parser knows a single option here, so option needs no test.
  while (parser.next(option, value)) {
    seconds = parseUnsigned(value, 86400, "--seconds");
  }
  if (parser.positionals().size() != 2) {
    throw UsageError("sim errors needs TRANSMIT and RECEIVE error counts");
  }
  const uint32_t transmit =
      parseUnsigned(parser.positionals()[0], BUS_OFF_TRANSMIT_ERRORS, "the transmit error count");
  const uint32_t receive =
      parseUnsigned(parser.positionals()[1], MAX_RECEIVE_ERRORS, "the receive error count");
  const std::unique_ptr<ChannelSession> session = context.openChannel();
  if (!session || !requireSimulator(session->driver())) {
    return EXIT_RUNTIME_FAILURE;
  }
  if (session->driver().simSetErrorCounters(session->name().c_str(), transmit, receive) != 0) {
    printError("the simulated driver refused the error counts for " + session->name());
    return EXIT_RUNTIME_FAILURE;
  }
  // The result is kept over the hold, so a failed read still decides the exit code.
  const int rc = printState(*session);
  holdChannel(*session, seconds);
  return rc;
}

int loadCommand(ToolContext &context, const Arguments &args) {
  // The cases below pick options by their position in this list, --id being 0 and --bitrate 6. An
  // entry added or moved needs the cases renumbered; --seconds, the last, is taken by default.
  OptionParser parser(args, {{0, "id", true},
                             {0, "ext", false},
                             {0, "rtr", false},
                             {0, "length", true},
                             {0, "rate", true},
                             {0, "node", true},
                             {0, "bitrate", true},
                             {0, "seconds", true}});
  int option = 0;
  std::string value;
  uint32_t id = 0;
  uint32_t flags = 0;
  uint32_t length = 8;
  uint32_t rate = 0;
  uint32_t node = 0;
  // The open string gives the starting value and --bitrate replaces it. Both are in bit/s here,
  // though the user writes kbit/s.
  uint32_t bitRate = bitRateOf(context.options().params);
  uint32_t seconds = 0;
  // 0 is a valid CAN id, so the value of id can't tell whether --id was given.
  bool haveId = false;
  while (parser.next(option, value)) {
    switch (option) {
    case OptionParser::longOnlyId(0):
      id = parseUnsignedAnyBase(value, "--id");
      haveId = true;
      break;
    case OptionParser::longOnlyId(1):
      flags |= CANAL_IDFLAG_EXTENDED;
      break;
    case OptionParser::longOnlyId(2):
      flags |= CANAL_IDFLAG_RTR;
      break;
    case OptionParser::longOnlyId(3):
      length = parseUnsigned(value, 8, "--length");
      break;
    case OptionParser::longOnlyId(4):
      rate = parseUnsigned(value, MAX_PHANTOM_RATE, "--rate");
      break;
    case OptionParser::longOnlyId(5):
      node = parseUnsigned(value, MAX_PHANTOM_NODE, "--node");
      break;
    case OptionParser::longOnlyId(6):
      bitRate = parseUnsigned(value, 1000, "--bitrate") * 1000;
      break;
    default:
      seconds = parseUnsigned(value, 86400, "--seconds");
      break;
    }
  }
  if (!parser.positionals().empty()) {
    throw UsageError("sim load takes no argument '" + parser.positionals().front() + "'");
  }
  if (!haveId || rate == 0) {
    throw UsageError("sim load needs --id and --rate");
  }
  // Checked after the loop because --ext may follow --id. 0x800 is refused as a standard id, whose
  // limit is 0x7FF, and accepted with --ext.
  if (id > ((flags & CANAL_IDFLAG_EXTENDED) != 0 ? 0x1FFFFFFFu : 0x7FFu)) {
    throw UsageError("--id is too large for its frame format");
  }
  if (bitRate == 0) {
    throw UsageError("sim load needs --bitrate with an open string of explicit timing");
  }
  const std::unique_ptr<ChannelSession> session = context.openChannel();
  if (!session || !requireSimulator(session->driver())) {
    return EXIT_RUNTIME_FAILURE;
  }
  CanalDriver &driver = session->driver();
  if (driver.simSetPhantom(node, bitRate, flags, id, length, rate) != 0) {
    printError("no phantom node: it needs the bus timing (CANALUSB_SIM_TIMING=bus) and a bit "
               "rate that divides 50 MHz");
    return EXIT_RUNTIME_FAILURE;
  }
  std::printf("phantom node %u: id 0x%X, %u frames/s at %u kbit/s%s\n", node, id, rate,
              bitRate / 1000, seconds == 0 ? " until Ctrl-C" : "");
  std::fflush(stdout);
  // holdChannel would return at once for 0, so "until Ctrl-C" becomes 365 days, 31536000 seconds,
  // which fits 32 bits. The session is still open when the node's settings are zeroed afterwards.
  holdChannel(*session, seconds == 0 ? 86400u * 365 : seconds);
  (void)driver.simSetPhantom(node, 0, 0, 0, 0, 0);
  return EXIT_OK;
}

} // namespace

int simCommand(ToolContext &context, const Arguments &args) {
  if (args.empty()) {
    throw UsageError("sim needs a control: status, errors or load");
  }
  // begin() + 1 is valid only because the empty case has thrown above.
  const Arguments rest(args.begin() + 1, args.end());
  if (args.front() == "status") {
    return statusCommand(context, rest);
  }
  if (args.front() == "errors") {
    return errorsCommand(context, rest);
  }
  if (args.front() == "load") {
    return loadCommand(context, rest);
  }
  throw UsageError("unknown sim control '" + args.front() + "'");
}

} // namespace canaltool
