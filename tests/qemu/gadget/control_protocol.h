// The firmware's control channel in the test guest: a Unix stream socket that takes one
// command line per connection and answers one line, "ok" or "error: <why>".
//   unplug SERIAL                 the UDC is unbound: the device leaves the host
//   replug SERIAL                 bound again: the device enumerates anew, powered up
//   inject SERIAL HEX             raw bytes (0 to 64, hex digits) leave as one bulk IN packet
//   result SERIAL REQUEST CODE    the request (hex) is refused with CODE (hex; 0 restores it)
//   stall SERIAL REQUEST on|off   the request (hex) is stalled, or answered again
//   bulk SERIAL in|out stop|go    the firmware stops writing bulk IN / reading bulk OUT, or
//                                 serves it again
//   feed SERIAL COUNT             COUNT frames (numbered 0 up, extended ids, the number in the
//                                 first data bytes) arrive from the bus at once
//   transmitted SERIAL            "ok N": the frames transmitted since power-up
//   await SERIAL COUNT            answers once that count has reached COUNT (at most 60 s;
//                                 the channel serves nothing else meanwhile)
//   answer SERIAL on|off          every frame the adapter transmits comes back from the bus at
//                                 once, as a device answering a request would, or no more
#pragma once

namespace canalusb::qemu {

inline constexpr const char *CONTROL_SOCKET_PATH = "/run/canalusb-gadget.sock";

} // namespace canalusb::qemu
