// The text that names a set of simulated adapters: comma-separated SERIAL:DEVICEID entries.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "backends/sim/adapter_config.h"

namespace canalusb::sim {

// The set used when no list is given: SIM00001 with id 1 and SIM00002 with id 2.
inline constexpr std::string_view DEFAULT_ADAPTER_LIST = "SIM00001:1,SIM00002:2";
// Longest serial text accepted, so that every interface path stays well inside 259 units.
inline constexpr size_t MAX_SERIAL_TEXT_CHARS = 64;

// Parses the list; an empty text is the default set. Each SERIAL is 1 to 64 printable ASCII
// characters other than '#', ',' and ':' (no white space); each DEVICEID is 1 to 5 decimal
// digits with a value up to 65535. Anything else, an empty entry included, is malformed and
// yields nothing. Serials may repeat; order is kept.
std::optional<std::vector<AdapterConfig>> parseAdapterList(std::string_view text);

} // namespace canalusb::sim
