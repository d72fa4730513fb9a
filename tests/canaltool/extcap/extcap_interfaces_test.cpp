/*
 * Checks the texts that offer the adapters to Wireshark through its extcap interface, and the way
 * back from a chosen interface value to an adapter. A value joins a driver prefix and an
 * eight-character serial, and has to parse back to the same adapter. The list of simulated
 * adapters is parsed here too, because it decides which of them can be offered.
 */
#include "extcap/extcap_interfaces.h"

#include <gtest/gtest.h>

namespace canaltool {
namespace {

TEST(ExtcapInterfaces, ValuesNameTheDriverAndSerialAndReadBack) {
  // The refused values each break one part: a serial of 7 characters, none at all, a foreign name,
  // a brace that would end the extcap field early, and a missing underscore.
  const std::pair<const char *, bool> cases[] = {
      {"canalusb_A1B2C3D4", true},
      {"canalusb-sim_SIM00001", true},
      {"canalusb-sim_SIM0001", false},
      {"canalusb_", false},
      {"eth0", false},
      {"canalusb_A1B2{3D4", false},
      {"canalusb-simSIM00001", false},
  };
  for (const auto &[value, ours] : cases) {
    ExtcapAdapter adapter;
    EXPECT_EQ(parseInterfaceValue(value, adapter), ours) << value;
    if (ours) {
      EXPECT_EQ(interfaceValue(adapter), value);
    }
  }
  ExtcapAdapter sim;
  ASSERT_TRUE(parseInterfaceValue("canalusb-sim_SIM00001", sim));
  EXPECT_EQ(sim.driver, AdapterDriver::Simulated);
  EXPECT_EQ(sim.serial, "SIM00001");
}

TEST(ExtcapInterfaces, ListsTheAdaptersOfEachDriverTogether) {
  // The simulated adapter is passed first but listed last, and the five-character serial SHORT
  // gets no line.
  const std::string text = interfacesText({{AdapterDriver::Simulated, "SIM00001", "1"},
                                           {AdapterDriver::Native, "A1B2C3D4", "*"},
                                           {AdapterDriver::Native, "SHORT", "*"}});
  EXPECT_EQ(text, "extcap {version=1.0}{display=canaltool: CAN adapters of canalusb}\n"
                  "interface {value=canalusb_A1B2C3D4}{display=canalusb adapter A1B2C3D4}\n"
                  "interface {value=canalusb-sim_SIM00001}{display=canalusb simulated adapter "
                  "SIM00001 (device id 1)}\n");
  EXPECT_NE(interfacesText({{AdapterDriver::Native, FIRST_ADAPTER_SERIAL, "*"}})
                .find("interface {value=canalusb_00000000}{display=canalusb adapter (the first "
                      "one present)}\n"),
            std::string::npos);
  EXPECT_NE(dltsText({}).find("dlt {number=227}"), std::string::npos);
  const std::string config = configText({AdapterDriver::Simulated, "SIM00001", "7"}, "/x/lib.so");
  EXPECT_NE(config.find("{call=--device-id}{display=Device id}{type=string}{default=7}"),
            std::string::npos);
  EXPECT_NE(config.find("{default=/x/lib.so}"), std::string::npos);
  EXPECT_NE(config.find("value {arg=0}{value=500}{display=500 kbit/s}{default=true}"),
            std::string::npos);
}

TEST(ExtcapInterfaces, SimulatedAdaptersAsTheSimulatedDriverReadsItsList) {
  struct Case {
    // An entry that is well formed but cannot be named, such as id 40000 or a nine-character
    // serial, is left out alone. A malformed one, even the empty entry after a trailing comma,
    // empties the whole list.
    const char *list;
    std::vector<std::string> serials;
  } cases[] = {
      {"", {"SIM00001", "SIM00002"}},
      {"AAAAAAAA:40000,BBBBBBBB:5,TOOLONG99:3", {"BBBBBBBB"}}, // ids an open string can name
      {"AAAAAAAA:1,BB:x", {}},                                 // malformed: none at all
      {"AAAAAAAA:70000", {}},
      {"AAAA#AAA:1", {}},
      {"AAAAAAAA:1,", {}},
  };
  for (const Case &c : cases) {
    std::vector<std::string> serials;
    for (const ExtcapAdapter &adapter : simulatedAdapters(c.list)) {
      serials.push_back(adapter.serial);
    }
    EXPECT_EQ(serials, c.serials) << c.list;
  }
  // The id is kept as a number, so its leading zeros go. With at(0) an empty list throws and fails
  // the test instead of being read past its end.
  EXPECT_EQ(simulatedAdapters("AAAAAAAA:00007").at(0).deviceId, "7");
}

} // namespace
} // namespace canaltool
