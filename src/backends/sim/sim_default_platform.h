// The one simulated platform of the process, shared by the driver and its control exports.
#pragma once

#include "backends/sim/sim_platform.h"

namespace canalusb::sim {

SimPlatform &simPlatform();

} // namespace canalusb::sim
