// extcap/: canaltool as a Wireshark extcap program: the interfaces (one per adapter of the
// adapter's driver and of the simulated one), their options, and the captures into Wireshark's
// pipe. It opens channels and receives through driver/ and writes pcapng through formats/.
//
// The capture Wireshark starts: one adapter's frames, with host timestamps mapped from the
// adapter's clock, as pcapng into Wireshark's pipe until Wireshark closes it (or stops this
// process).
#pragma once

#include <string>
#include <vector>

#include "common/frame_filter.h"
#include "driver/tool_context.h"
#include "extcap/extcap_interfaces.h"

namespace canaltool {

struct ExtcapCapture {
  ExtcapAdapter adapter;   // its device id: decimal or "*"
  std::string driverPath;  // the CANAL driver library
  std::string bitRateKbps; // used when timing is empty
  std::string timing;      // "TSEG1,TSEG2,SJW,PRESCALER", or empty
  std::vector<FrameFilter> filters;
  std::string fifo;
};

// The open string of a capture for this device id.
std::string captureOpenString(const ExtcapCapture &capture, const std::string &deviceId);

// EXIT_OK once Wireshark closed the pipe or stopped the capture; EXIT_RUNTIME_FAILURE with the
// reason on stderr (the driver's log lines included) when the adapter cannot be opened, goes
// away or the pipe fails otherwise.
int runExtcapCapture(const ExtcapCapture &capture);

} // namespace canaltool
