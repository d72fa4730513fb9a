// Wireshark's extcap protocol: canaltool, linked into an extcap folder, is asked for its
// interfaces, their link types and options, and runs the captures.
#include "cli/extcap_command.h"

#include <cstdio>

#include "cli/commands.h"

#include "common/interrupt_flag.h"
#include "common/option_parser.h"
#include "extcap/adapter_discovery.h"
#include "extcap/extcap_capture.h"

namespace canaltool {
namespace {

// Answers one extcap request per run. parseRequest turns the command line into an ExtcapRequest, a
// pair of arrays indexed by these enumerators, and answer picks the request to serve from what was
// given. Queries print text to stdout and end; a capture is first checked in full by captureOf and
// then handed to runExtcapCapture. A UsageError thrown on the way ends in extcapCommand, which
// turns it into EXIT_USAGE.
enum ExtcapOption : size_t {
  INTERFACES,
  VERSION,
  INTERFACE,
  DLTS,
  CONFIG,
  CAPTURE_FILTER,
  RELOAD_OPTION,
  CONTROL_IN,
  CONTROL_OUT,
  CAPTURE,
  FIFO,
  BITRATE,
  TIMING,
  DEVICE_ID,
  DRIVER,
  FILTER,
};

// Keep this list in the order of ExtcapOption: parseRequest uses a definition's position as the
// enumerator, so a new option needs its entry at the same place in both.
const std::vector<OptionDefinition> DEFINITIONS = {
    {0, "extcap-interfaces", false},
    {0, "extcap-version", true},
    {0, "extcap-interface", true},
    {0, "extcap-dlts", false},
    {0, "extcap-config", false},
    {0, "extcap-capture-filter", true},
    {0, "extcap-reload-option", true},
    {0, "extcap-control-in", true},
    {0, "extcap-control-out", true},
    {0, "capture", false},
    {0, "fifo", true},
    {0, "bitrate", true},
    {0, "timing", true},
    {0, "device-id", true},
    {0, "driver", true},
    {0, "filter", true},
};

// FILTER has to stay the last enumerator, because it sizes both arrays. The flags tell an option
// that was not given from one given with an empty value.
struct ExtcapRequest {
  bool given[FILTER + 1] = {};
  std::string value[FILTER + 1];
};

// A repeated option overwrites its earlier value, so the last one counts.
ExtcapRequest parseRequest(const Arguments &args) {
  ExtcapRequest request;
  OptionParser parser(args, DEFINITIONS);
  int option = 0;
  std::string value;
  while (parser.next(option, value)) {
    // Ids of long-only options follow their position in DEFINITIONS, so subtracting the first id
    // gives the index: --fifo, at position 10, lands in FIFO.
    const auto index = static_cast<size_t>(option - OptionParser::longOnlyId(0));
    request.given[index] = true;
    request.value[index] = value;
  }
  if (!parser.positionals().empty()) {
    throw UsageError("unexpected argument '" + parser.positionals().front() + "'");
  }
  return request;
}

// Nine digits at most keep the number below 2^32, so a later conversion to 32 bits cannot
// overflow. An empty text is refused.
bool allDigits(const std::string &text) {
  return !text.empty() && text.size() <= 9 &&
         text.find_first_not_of("0123456789") == std::string::npos;
}

// "TSEG1,TSEG2,SJW,PRESCALER", four decimal numbers.
bool isTiming(const std::string &text) {
  size_t start = 0;
  for (int field = 0; field < 4; ++field) {
    // The last field runs to the end of the text, so a fifth number is refused: in "1,2,3,4,5" the
    // last field is "4,5", and the comma is no digit.
    const size_t end = field == 3 ? text.size() : text.find(',', start);
    if (end == std::string::npos || !allDigits(text.substr(start, end - start))) {
      return false;
    }
    start = end + 1;
  }
  return true;
}

// Throws UsageError on the first value that does not hold up, before anything of the capture has
// started.
ExtcapCapture captureOf(const ExtcapRequest &request, const ExtcapAdapter &adapter) {
  ExtcapCapture capture;
  capture.adapter = adapter;
  // The id from --device-id goes before the default one; either way it must pass the check below.
  capture.adapter.deviceId =
      request.given[DEVICE_ID] ? request.value[DEVICE_ID] : defaultDeviceId(adapter);
  if (capture.adapter.deviceId != "*" && !allDigits(capture.adapter.deviceId)) {
    throw UsageError("--device-id takes a decimal number or *, not '" + request.value[DEVICE_ID] +
                     "'");
  }
  capture.bitRateKbps = request.given[BITRATE] ? request.value[BITRATE] : "500";
  if (!allDigits(capture.bitRateKbps)) {
    throw UsageError("--bitrate takes kbit/s, not '" + capture.bitRateKbps + "'");
  }
  // Without --timing this stays empty, which the check lets through.
  capture.timing = request.value[TIMING];
  if (!capture.timing.empty() && !isTiming(capture.timing)) {
    throw UsageError("--timing takes TSEG1,TSEG2,SJW,PRESCALER, not '" + capture.timing + "'");
  }
  capture.driverPath =
      request.given[DRIVER] ? request.value[DRIVER] : adapterDriverPath(adapter.driver);
  if (capture.driverPath.empty()) {
    throw UsageError("the driver of interface " + interfaceValue(adapter) + " is not installed");
  }
  // The --filter option and Wireshark's own capture filter are both parsed into the capture's one
  // filter list.
  for (const size_t option : {FILTER, CAPTURE_FILTER}) {
    std::string error;
    if (!request.value[option].empty() &&
        !parseFilters(request.value[option], capture.filters, error)) {
      throw UsageError(error);
    }
  }
  if (!request.given[FIFO]) {
    throw UsageError("--capture needs --fifo PATH");
  }
  capture.fifo = request.value[FIFO];
  return capture;
}

// The order of the tests matters, since one command line can carry several of these options.
int answer(const ExtcapRequest &request) {
  // Listing comes first because it is the one request that needs no interface.
  if (request.given[INTERFACES]) {
    std::fputs(interfacesText(discoverAdapters()).c_str(), stdout);
    return EXIT_OK;
  }
  ExtcapAdapter adapter;
  // A missing --extcap-interface also fails here, as an empty value; the flag only chooses the
  // message.
  if (!parseInterfaceValue(request.value[INTERFACE], adapter)) {
    throw UsageError(request.given[INTERFACE]
                         ? "'" + request.value[INTERFACE] + "' is not an interface of canaltool"
                         : std::string("--extcap-interface IFACE is missing"));
  }
  if (request.given[DLTS]) {
    std::fputs(dltsText(adapter).c_str(), stdout);
    return EXIT_OK;
  }
  if (request.given[CONFIG]) {
    adapter.deviceId = defaultDeviceId(adapter);
    std::fputs(configText(adapter, adapterDriverPath(adapter.driver)).c_str(), stdout);
    return EXIT_OK;
  }
  // Has to be tested before CAPTURE_FILTER: a capture may bring a capture filter along, and would
  // otherwise only have it checked.
  if (request.given[CAPTURE]) {
    const ExtcapCapture capture = captureOf(request, adapter);
    // Installed only for a capture, which runs on until it is stopped; the queries end by
    // themselves.
    installInterruptHandler();
    return runExtcapCapture(capture);
  }
  if (request.given[CAPTURE_FILTER]) {
    // Wireshark checks a capture filter this way: nothing printed accepts it, a line
    // printed says what is wrong with it.
    std::vector<FrameFilter> filters;
    std::string error;
    if (!parseFilters(request.value[CAPTURE_FILTER], filters, error)) {
      std::printf("%s\n", error.c_str());
    }
    return EXIT_OK;
  }
  throw UsageError("no extcap request (--extcap-interfaces, --extcap-dlts, --extcap-config or "
                   "--capture)");
}

} // namespace

// Looks at the whole command line, as the options may come in any order. The rfind from position 0
// is a "starts with" test.
bool isExtcapCommandLine(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--extcap-", 0) == 0 || arg == "--capture") {
      return true;
    }
  }
  return false;
}

int extcapCommand(int argc, char **argv) {
  try {
    // Skips the program name in argv[0]. Exceptions other than UsageError pass through to the
    // caller.
    return answer(parseRequest(Arguments(argv + 1, argv + argc)));
  } catch (const UsageError &error) {
    printError(error.what());
    return EXIT_USAGE;
  }
}

} // namespace canaltool
