// The descriptors and strings a FunctionFS function writes to ep0 before it can be bound:
// interface 0 of the vendor class with the adapter's bulk OUT 0x01 and IN 0x81, at full and
// high speed.
//
// dummy_hcd lists its endpoints as ep1in-bulk, ep2out-bulk, ..., ep7out-bulk, ...,
// ep12out-bulk, ..., ep1out-bulk, and the gadget framework gives each descriptor the first free
// match in that order. Three bulk OUT endpoints are therefore declared ahead of the adapter's
// OUT endpoint (they take 0x02, 0x07 and 0x0C), so that it lands on 0x01. Interface 0 shows five
// endpoints; the driver looks for 0x01 and 0x81 only. (FUNCTIONFS_VIRTUAL_ADDR would keep the
// layout exact, but on 6.1 binding then fails: the composite layer compares the virtual
// address with the physical one.)
#pragma once

#include <cstdint>
#include <vector>

namespace canalusb::qemu {

// The endpoint files FunctionFS creates for the descriptors, in declaration order.
inline constexpr const char *OUT_ENDPOINT_FILE = "ep4";
inline constexpr const char *IN_ENDPOINT_FILE = "ep5";

std::vector<uint8_t> functionfsDescriptors();
std::vector<uint8_t> functionfsStrings();

} // namespace canalusb::qemu
