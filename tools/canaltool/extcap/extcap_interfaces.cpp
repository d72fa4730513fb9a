/*
 * Turns adapters into the text lines of the extcap protocol, and interface values and the
 * simulated driver's list back into adapters. An interface value is a driver's prefix followed by
 * the serial; interfacesText and parseInterfaceValue apply the same prefixes and the same serial
 * check, so an interface that is offered can also be parsed when it comes back. The functions keep
 * no state between calls.
 */
#include "extcap/extcap_interfaces.h"

#include <cstdlib>

namespace canaltool {
namespace {

constexpr const char *NATIVE_PREFIX = "canalusb_";
constexpr const char *SIMULATED_PREFIX = "canalusb-sim_";
constexpr const char *DEFAULT_SIMULATED = "SIM00001:1,SIM00002:2";
constexpr size_t SERIAL_LENGTH = 8;
constexpr unsigned long MAX_OPEN_STRING_ID = 32767;
constexpr unsigned long MAX_SIMULATED_ID = 65535;
constexpr size_t MAX_SIMULATED_SERIAL = 64;

const char *prefixOf(AdapterDriver driver) {
  return driver == AdapterDriver::Simulated ? SIMULATED_PREFIX : NATIVE_PREFIX;
}

bool startsWith(const std::string &text, const char *prefix) {
  return text.rfind(prefix, 0) == 0;
}

// A serial the protocol's {...} fields and an open string can carry.
bool usableSerial(const std::string &serial) {
  if (serial.size() != SERIAL_LENGTH) {
    return false;
  }
  for (const char c : serial) {
    // A brace would break a {...} field and a semicolon would split the open string. Bytes above
    // 0x7E are refused whether char is signed or not: as negative values they fail the first test,
    // as large ones the second.
    if (c <= ' ' || c > '~' || c == '{' || c == '}' || c == ';') {
      return false;
    }
  }
  return true;
}

std::string adapterDisplay(const ExtcapAdapter &adapter) {
  if (adapter.driver == AdapterDriver::Simulated) {
    return "canalusb simulated adapter " + adapter.serial + " (device id " + adapter.deviceId + ")";
  }
  if (adapter.serial == FIRST_ADAPTER_SERIAL) {
    return "canalusb adapter (the first one present)";
  }
  return "canalusb adapter " + adapter.serial;
}

} // namespace

std::string interfaceValue(const ExtcapAdapter &adapter) {
  return prefixOf(adapter.driver) + adapter.serial;
}

bool parseInterfaceValue(const std::string &value, ExtcapAdapter &adapter) {
  for (const AdapterDriver driver : {AdapterDriver::Simulated, AdapterDriver::Native}) {
    const std::string prefix = prefixOf(driver);
    // The prefixes differ right after "canalusb" ('_' against '-'), so a value matches one driver
    // at most and the order of the loop does not matter. The adapter is left untouched when
    // nothing matches.
    if (startsWith(value, prefix.c_str()) && usableSerial(value.substr(prefix.size()))) {
      adapter = ExtcapAdapter{driver, value.substr(prefix.size()), ""};
      return true;
    }
  }
  return false;
}

std::string interfacesText(const std::vector<ExtcapAdapter> &adapters) {
  std::string text = "extcap {version=1.0}{display=canaltool: CAN adapters of canalusb}\n";
  for (const AdapterDriver driver : {AdapterDriver::Native, AdapterDriver::Simulated}) {
    for (const ExtcapAdapter &adapter : adapters) {
      // Discovery yields an empty serial for a path it cannot split, for instance; offering it
      // would give an interface that parseInterfaceValue refuses.
      if (adapter.driver == driver && usableSerial(adapter.serial)) {
        text += "interface {value=" + interfaceValue(adapter) +
                "}{display=" + adapterDisplay(adapter) + "}\n";
      }
    }
  }
  return text;
}

std::string dltsText(const ExtcapAdapter &) {
  return "dlt {number=" + std::to_string(EXTCAP_LINK_TYPE) +
         "}{name=CAN_SOCKETCAN}{display=CAN frames (SocketCAN header)}\n";
}

std::string configText(const ExtcapAdapter &adapter, const std::string &driverPath) {
  std::string text =
      "arg {number=0}{call=--bitrate}{display=Bit rate (kbit/s)}{type=selector}"
      "{tooltip=The CAN bit rate; ignored when a bit timing is given}\n"
      "arg {number=1}{call=--timing}{display=Bit timing}{type=string}"
      "{tooltip=TSEG1,TSEG2,SJW,PRESCALER over the adapter's 50 MHz clock, instead of a bit "
      "rate}{placeholder=13,2,1,25}{validation=^([0-9]+,[0-9]+,[0-9]+,[0-9]+)?$}\n"
      "arg {number=2}{call=--device-id}{display=Device id}{type=string}{default=" +
      adapter.deviceId +
      "}{tooltip=The id the adapter reports; * opens whatever id it has}"
      "{validation=^([*]|[0-9]+)$}\n"
      "arg {number=3}{call=--driver}{display=Driver library}{type=fileselect}{mustexist=true}"
      "{default=" +
      driverPath +
      "}{tooltip=The CANAL driver library to load}\n"
      "arg {number=4}{call=--filter}{display=Filter}{type=string}"
      "{tooltip=ID:MASK passes a frame whose id & MASK equals ID & MASK, ID~MASK the others; "
      "hex, several separated by commas}{placeholder=123:7FF}"
      "{validation=^([0-9A-Fa-f]+[:~][0-9A-Fa-f]+(,[0-9A-Fa-f]+[:~][0-9A-Fa-f]+)*)?$}\n";
  // arg=0 ties these choices to the bit rate selector, which is argument number 0 above; 500 is
  // the one marked as preselected.
  for (const char *rate : {"10", "20", "50", "100", "125", "250", "500", "1000"}) {
    text += std::string("value {arg=0}{value=") + rate + "}{display=" + rate +
            " kbit/s}{default=" + (std::string(rate) == "500" ? "true" : "false") + "}\n";
  }
  return text;
}

std::vector<ExtcapAdapter> simulatedAdapters(const std::string &list) {
  const std::string text = list.empty() ? DEFAULT_SIMULATED : list;
  std::vector<ExtcapAdapter> adapters;
  size_t start = 0;
  // The comparison includes the end of the text so that a trailing comma yields an empty entry,
  // which has no colon and makes the whole list malformed. After the last entry start is size + 1,
  // which ends the loop.
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    const std::string entry = text.substr(start, end - start);
    const size_t colon = entry.find(':');
    if (colon == 0 || colon == std::string::npos || colon > MAX_SIMULATED_SERIAL) {
      return {};
    }
    const std::string serial = entry.substr(0, colon);
    const std::string id = entry.substr(colon + 1);
    // Five digits at most keep strtoul from overflowing, and the maximum then refuses values such
    // as 99999. A second colon in the entry lands in the id and fails the digit test.
    if (id.empty() || id.size() > 5 || id.find_first_not_of("0123456789") != std::string::npos ||
        std::strtoul(id.c_str(), nullptr, 10) > MAX_SIMULATED_ID ||
        serial.find_first_of("#,:") != std::string::npos) {
      return {};
    }
    for (const char c : serial) {
      if (c < '!' || c > '~') {
        return {};
      }
    }
    const unsigned long deviceId = std::strtoul(id.c_str(), nullptr, 10);
    // A well-formed entry that an open string cannot name is dropped alone, while a malformed one
    // above empties the result. "SIM00001:1,ABC:2" gives one adapter; "SIM00001:1,ABC" gives none.
    // Going through the number also drops leading zeros, so "007" becomes "7".
    if (serial.size() == SERIAL_LENGTH && deviceId <= MAX_OPEN_STRING_ID) {
      adapters.push_back({AdapterDriver::Simulated, serial, std::to_string(deviceId)});
    }
    start = end + 1;
  }
  return adapters;
}

} // namespace canaltool
