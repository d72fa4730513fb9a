// The tests' end of the firmware's control channel (gadget/control_protocol.h).
#pragma once

#include <string>

namespace canalusb::qemu {

// Sends one command line and returns the answer line ("ok", "error: ..."), or a line that
// starts with "error: " when the socket cannot be reached.
std::string gadgetControl(const std::string &command);

} // namespace canalusb::qemu
