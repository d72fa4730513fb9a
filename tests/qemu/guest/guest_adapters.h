// The two adapters the test guest presents (tests/qemu/guest/init.sh), on one bus.
#pragma once

namespace canalusb::qemu {

inline constexpr const char *FIRST_SERIAL = "SIM00001";  // device id 1, the first on the bus
inline constexpr const char *SECOND_SERIAL = "SIM00002"; // device id 2
inline constexpr const char *OPEN_FIRST_ADAPTER = "1;SIM00001;500";
inline constexpr const char *OPEN_SECOND_ADAPTER = "2;SIM00002;500";

} // namespace canalusb::qemu
