// What canaltool tells Wireshark about its capture interfaces: one interface per adapter,
// named after the driver that finds it and its serial, in the lines of the extcap protocol.
#pragma once

#include <string>
#include <vector>

namespace canaltool {

enum class AdapterDriver {
  Native,    // canalusb, the adapter's driver
  Simulated, // canalusb-sim
};

struct ExtcapAdapter {
  AdapterDriver driver = AdapterDriver::Native;
  std::string serial;
  std::string deviceId; // decimal, or "*" for the id the adapter reports
};

// The serial text with which an open string picks the first adapter listed: the one interface
// of the adapter's driver where its listing library is missing.
inline constexpr const char *FIRST_ADAPTER_SERIAL = "00000000";

// Link type of the frames written: Linux's SocketCAN header, as dump -w writes them.
constexpr int EXTCAP_LINK_TYPE = 227;

// "canalusb_SERIAL" or "canalusb-sim_SERIAL".
std::string interfaceValue(const ExtcapAdapter &adapter);
// The adapter an interface value names (device id left empty); false for a value that is
// not one of ours.
bool parseInterfaceValue(const std::string &value, ExtcapAdapter &adapter);

// The answer to --extcap-interfaces: the extcap line, then one interface line per adapter,
// the adapters of each driver together.
std::string interfacesText(const std::vector<ExtcapAdapter> &adapters);
// The answer to --extcap-dlts.
std::string dltsText(const ExtcapAdapter &adapter);
// The answer to --extcap-config: bit rate, explicit timing, device id, driver library and a
// filter, with this adapter's defaults.
std::string configText(const ExtcapAdapter &adapter, const std::string &driverPath);

// The simulated driver's adapters as CANALUSB_SIM lists them (the default pair when it is
// empty), leaving out those an open string cannot name (serials not 8 characters long, ids
// above 32767); none when the list is malformed, as the driver then has none.
std::vector<ExtcapAdapter> simulatedAdapters(const std::string &list);

} // namespace canaltool
