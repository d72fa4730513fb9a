// Carries out one control command line on the adapters and gives the answer line, without its
// newline. The commands are those of ../gadget/control_protocol.h, plus
//   class-requests SERIAL         "ok N": the class requests the device has received
// A command the adapter's firmware has no control for answers
// "error: not supported by this adapter".
#pragma once

#include <string>
#include <vector>

#include "controlled_adapter.h"

namespace canalusb::qemu {

std::string runControlCommand(const std::string &line,
                              const std::vector<ControlledAdapter *> &adapters);

} // namespace canalusb::qemu
