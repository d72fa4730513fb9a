// The other processes of a paced bus shared with CANALUSB_SIM_BUS: paced datagrams
// (paced_datagram.h) over a bus session of the same name.
#pragma once

#include <memory>
#include <string>

#include "backends/sim/timed_bus.h"

namespace canalusb::sim {

std::unique_ptr<PacedLink> makeProcessPacedLink(const std::string &name);

} // namespace canalusb::sim
