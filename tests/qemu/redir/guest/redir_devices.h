// The devices canalusb_redir forwards to the usb-redir guest (tests/qemu/redir/CMakeLists.txt
// lists them with their xHCI ports), all 1209:0001 with the adapter's interface: the two
// adapters of the FunctionFS guest (tests/qemu/guest/guest_adapters.h), look-alikes that are
// not adapters, and last an adapter without a serial string.
#pragma once

#include <cstdint>

namespace canalusb::qemu::redir {

struct LookAlike {
  const char *serial;
  const char *flaw;
};

inline constexpr LookAlike LOOK_ALIKES[] = {
    {"LOOKGUID", "its descriptor set names another interface class"},     // port 1
    {"LOOKNBOS", "USB 2.01, but it stalls GET_DESCRIPTOR(BOS)"},          // port 3
    {"LOOKBOS0", "its BOS has no MS OS 2.0 capability"},                  // port 5
    {"LOOKTRNC", "its descriptor set ends inside the registry property"}, // port 6
    {"LOOKPROP", "its registry property runs past the descriptor set"},   // port 7
    {"LOOKVALU", "its property value runs past the property"},            // port 8
};

// Port 9, device id 3; canalusb_redir knows it as NOSERIAL.
inline constexpr const char *UNNAMED_ADAPTER = "NOSERIAL";
inline constexpr const char *UNNAMED_ADAPTER_PORT = "9";
inline constexpr uint32_t ADAPTERS = 3;

} // namespace canalusb::qemu::redir
