// The commands the guest's tests send to canalusb_redir, one line each, over the guest's
// second serial port (the guest relays the firmware control socket's lines there, so the
// tests written for the FunctionFS gadget work unchanged). Each answer is one line, "ok" (or
// "ok N") or "error: <why>":
//   unplug SERIAL                 the device's connection is closed: it leaves the guest
//   replug SERIAL                 connected again: it enumerates anew, powered up
//   inject SERIAL HEX             raw bytes (0 to 64, hex digits) leave as one bulk IN packet
//   result SERIAL REQUEST CODE    the request (hex) is refused with CODE (hex; 0 restores it)
//   class-requests SERIAL         "ok N": the class requests the device has received
#pragma once

#include <string>
#include <vector>

namespace canalusb::qemu::redir {

class RedirDevice;

std::string runHostCommand(const std::string &line, const std::vector<RedirDevice *> &devices);

} // namespace canalusb::qemu::redir
