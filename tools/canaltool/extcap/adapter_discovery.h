// The adapters the extcap interface offers: those the adapter's driver finds, through the
// listing library installed beside it, and those of the simulated driver.
#pragma once

#include <string>
#include <vector>

#include "extcap/extcap_interfaces.h"

namespace canaltool {

// The driver library that serves the adapter's interfaces by default; "" when not installed.
std::string adapterDriverPath(AdapterDriver driver);

// Every adapter of both drivers, where installed. The adapter's driver is asked through
// libcanalusb-list, which opens no channel (its device ids are not known then: "*"); the
// simulated driver's adapters come from CANALUSB_SIM, as that driver reads it.
std::vector<ExtcapAdapter> discoverAdapters();

// The device id to open an adapter with when none is given: the simulated adapter's listed
// one, else "*".
std::string defaultDeviceId(const ExtcapAdapter &adapter);

} // namespace canaltool
