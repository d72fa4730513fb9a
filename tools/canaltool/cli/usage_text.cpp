/*
 * Holds the help as raw string literals and picks one by command name. The texts of the single
 * commands are private to this file and are reached through commandHelp, while the general text is
 * also visible to other files. Ranges and defaults are written out as plain words, with no link to
 * the constants that enforce them, so a changed limit has to be changed here by hand. A new
 * command needs a literal, a branch in commandHelp and a line in the general text's command list.
 */
#include "cli/usage_text.h"

namespace canaltool {

// A const pointer at namespace scope is private to its file by default; the extern declaration in
// the included header is what lets other files link to this one. The text starts right after the
// opening parenthesis, so no blank line comes first, and line breaks and indentation are printed
// as they stand here. A closing parenthesis directly followed by a double quote would end the
// literal early.
const char *const USAGE_TEXT = R"(usage: canaltool [GLOBAL OPTIONS] COMMAND [OPTIONS] [ARGUMENTS]

A CANAL client. It loads a CANAL driver library, opens one channel and
dumps, sends, generates or describes traffic on it.

Global options (before or after the command):
  --driver PATH   the CANAL driver library (default: the simulated driver
                  beside canaltool, else, but not on Windows, where the
                  system's loader finds it)
  --params TEXT   the open string "DEVICEID;SERIAL;BITRATE" with BITRATE in
                  kbit/s (10 20 50 100 125 250 500 1000), or
                  "DEVICEID;SERIAL;0;TSEG1;TSEG2;SJW;PRESCALER"
                  (default: "1;SIM00001;500")
  --flags N       the flags passed to CanalOpen (default 0)
  -h, --help      this text; with a command, that command's help

Commands:
  dump   print received frames in candump's layout
  send   send frames given as ID#DATA (cansend's syntax)
  gen    generate traffic like cangen
  serve  offer channels to socketcand network clients
  info   show what the driver and the adapter report
  demo   traffic between two simulated adapters, then their statistics
  bridge join the channel to a SocketCAN interface (Linux only)
  play   replay a candump log or a pcapng capture like canplayer
  sim    the simulated driver's controls: error state, bus load
  top    a live view of the ids on the bus, their rates and the bus load

Linked into Wireshark's extcap folder, canaltool answers Wireshark's
--extcap-interfaces, --extcap-dlts, --extcap-config and --capture calls: each
adapter is an interface of Wireshark.

On Windows, bridge answers that it is not available there.
Exit codes: 0 success, 1 runtime failure, 2 usage error.
)";

namespace {

// The FILTER lines describe the rule that parseFilters and passes in frame_filter.cpp carry out,
// so the two have to agree. Since one passing filter is enough, inverted filters don't add up to
// an exclusion list: 100~7FF,200~7FF lets every standard id through, because 100 passes the second
// filter and 200 the first.
const char *const DUMP_HELP =
    R"(usage: canaltool dump [-t a|d|z] [-n COUNT] [-L] [-l [FILE]] [-w FILE] [-a FILE]
                      [-b FILE] [-c PARAMS...] [FILTER...]

Prints each received frame on a line:  "  NAME  123   [2]  AA BB", with NAME the
serial text of the open string, 8 id digits for extended frames and
"remote request" for remote frames.
  -t a      prefix the host's wall-clock time of reception
  -t d      prefix the adapter-clock time since the previous frame
  -t z      prefix the adapter-clock time since the first frame
  -n COUNT  stop after COUNT frames
  -l [FILE] candump's log format, "(SECS.USECS) NAME ID#DATA", to FILE (when
            the next word is neither an option nor a filter; --log-file FILE
            always takes it) or to stdout; "-" is stdout too
  -L        the log format to stdout, as -l without FILE
  -w FILE   a pcapng capture for Wireshark: one interface per channel, link
            type CAN SocketCAN; "-" writes it to stdout
            Recorded frames are not printed; the file is flushed after every
            batch, so a capture cut short reads up to its last whole frame.
  -a FILE   an ASC log (channels numbered from 1, times since the first frame
            after a local start date); "-" writes it to stdout
  -b FILE   a BLF log (the same, binary; nanosecond times); "-" for stdout
            No two recordings can share a file.
  -c PARAMS dump the channel opened with PARAMS instead of the one of --params;
            repeat for several at once (each its own interface in a capture)
  FILTER    ID:MASK passes frames with id & MASK == ID & MASK; ID~MASK the
            others (hex; comma-separated or several: any one passes)
Log and capture times are the adapter's clock mapped to host time. Ctrl-C or
SIGTERM stops, within a second even when an output takes nothing. Exit status:
0 at the count or at Ctrl-C with every frame written; 1 when an output failed
or still held frames at Ctrl-C, or a call failed.
)";

const char *const SEND_HELP = R"(usage: canaltool send FRAME...

FRAME is ID#DATA or ID#R[LEN]: ID is 3 hex digits (standard, up to 7FF) or 8
(extended, up to 1FFFFFFF); DATA is 0 to 8 bytes of two hex digits, '.' may
separate them; R asks for a remote frame of length LEN (0 to 8).
Examples: 123#DEADBEEF  12345678#11.22.33  7FF#  123#R  123#R4
)";

// The order of the counter's bytes matters to whoever checks the traffic on the other side: with
// the lowest byte first, a count of 258 appears as 02 01 00 00 00 00 00 00. Data given as 11223344
// is four bytes, so the length is 4 unless -L says otherwise.
const char *const GEN_HELP =
    R"(usage: canaltool gen [-g MS] [-n COUNT] [-e] [-R] [-I MODE] [-L MODE] [-D MODE]
                     [--seed N]

  -g MS     gap between frames in milliseconds (default 200; 0: as fast as
            the adapter takes them)
  -n COUNT  stop after COUNT frames (default: until Ctrl-C)
  -e        extended (29-bit) identifiers
  -R        remote frames
  -I MODE   identifier: r random (default), i increment, or a hex value
  -L MODE   length: r random (default), i increment, or a value 0 to 8
  -D MODE   data: r random (default), i increment (a 64-bit counter, first
            byte lowest), or hex bytes such as 11223344 (then the length is
            their count unless -L gives one)
  --seed N  seed of the random modes, for repeatable traffic
)";

// The default limits work together. With 16 clients per address and 64 in all, it takes four
// addresses to fill the server. With 4096 subscriptions per client and 65536 in all, sixteen
// clients at their own limit use up the total, and the same holds for jobs. Raising one limit of a
// pair may therefore have no effect without the other.
const char *const SERVE_HELP =
    R"(usage: canaltool serve --bus NAME=PARAMS [--bus NAME=PARAMS...]
                       [--listen HOST:PORT] [--beacon] [--beacon-to HOST:PORT]
                       [limit options]

Opens each PARAMS channel and offers it as bus NAME to socketcand clients
(python-can's "socketcand" interface and others) over TCP, until Ctrl-C.
  --bus NAME=PARAMS   a channel: NAME (letters, digits, _ - .) is what clients
                      open, PARAMS its open string
  --listen HOST:PORT  where to listen (default 127.0.0.1:29536; [::1]:PORT for
                      IPv6, [::]:PORT or 0.0.0.0:PORT for every address, port 0
                      for any free one); the address is printed once the server
                      listens. There is no authentication: off loopback anyone
                      who reaches the port can send on the bus
  --beacon            announce the server with the discovery beacon (UDP,
                      broadcast to port 42000 every 2 s)
  --beacon-to H:P     send the beacon there instead (implies --beacon)
Limits (a command past one is refused, the session goes on):
  --max-clients N                clients at once (default 64)
  --max-clients-per-address N    from one address (default 16)
  --max-subscriptions N          subscriptions and filters per client (4096)
  --max-total-subscriptions N    of all clients (65536)
  --max-jobs N                   cyclic transmissions per client (4096)
  --max-total-jobs N             of all clients (65536)
  --open-timeout SECS            a client that opens no bus by then is closed
                                 (default 10)
  --keepalive SECS               TCP keepalive after SECS idle (default 60; 0 off)
Clients see every frame of their bus, and the frames other clients send on it.
On Windows too (Winsock 2); off loopback, Windows' firewall asks once whether
canaltool may listen there.
)";

// An example of the load, by the way bus_load.cpp counts bits: 400 standard frames of 8 bytes
// within the default 500 ms take 400 * 135 = 54000 bits. At 500 kbit/s that time has room for
// 250000, so the load is 21.6 percent.
const char *const INFO_HELP = R"(usage: canaltool info [-m MS]

Opens the channel and shows the device id, serial number, hardware, firmware
and bootloader versions, VID:PID, vendor text, vendor string, status and
statistics, then watches the bus for MS milliseconds (default 500, 0 skips
it) and shows its load in percent of the bit rate and the error counters.
)";

// At the defaults, a 10 ms gap over 10 seconds makes about 1000 frames. The two default open
// strings name different adapters but the same 500 kbit/s, as nodes on one CAN bus must share a
// bit rate to understand each other.
const char *const DEMO_HELP =
    R"(usage: canaltool demo [--seconds N] [--gap MS] [--tx PARAMS] [--rx PARAMS]

Opens two adapters, generates random traffic on the first and dumps it on the
second for N seconds (default 10) or until Ctrl-C, then prints both adapters'
statistics. --gap sets the gap between frames (default 10 ms); --tx and --rx
the open strings (default "1;SIM00001;500" and "2;SIM00002;500").
)";

// The rule that no frame returns to where it came from is what keeps the bridge usable: otherwise
// a single frame would be passed between the adapter and IFACE without end. The open string in the
// example is quoted because a shell takes an unquoted ';' as the end of the command.
const char *const BRIDGE_HELP = R"(usage: canaltool bridge IFACE

Joins the channel to the SocketCAN interface IFACE: frames the adapter
receives are written to IFACE, frames other programs write to IFACE are sent
by the adapter, so candump, cansend and Wireshark reach the adapter.
No frame comes back to where it came from; error frames are not forwarded.
When IFACE does not exist and canaltool has CAP_NET_ADMIN, it is created as
a vcan interface and removed on exit. IFACE is brought up if it is down.
Ctrl-C or SIGTERM stops; the frame counts are printed at the end.
Linux only: elsewhere, Windows included, bridge says that it is not available.
Example: canaltool --params "1;SIM00001;500" bridge vcan0
)";

// The speed divides the recorded spacing: frames 10 ms apart are sent 5 ms apart at 2 and 20 ms
// apart at 0.5. In the example, frames recorded on SIM00001 go out on the second adapter, and
// those of other interfaces are dropped, since a --map is given.
const char *const PLAY_HELP =
    R"(usage: canaltool play [--speed X] [-l N|i] [-I] [--max-gap S]
                      [--map IFACE=PARAMS...] FILE

Sends the frames of FILE, a candump, ASC or BLF log or a pcapng or pcap
capture, with the spacing they were recorded with, like canplayer; ASC and BLF
channels are named by number (1, 2, ...). Anything else is refused.
  --speed X           X times as fast (0.001 to 1000000; 0.5: half as fast;
                      default 1)
  --max-gap S         a pause longer than S seconds (default 3600) is
                      shortened to S, with a warning
  -l N, --loop N      play the file N times; i: until Ctrl-C
  -I, --ignore-timing send the frames one after another at once
  --map IFACE=PARAMS  frames recorded on IFACE go to the channel opened with
                      PARAMS; repeat for several; unmapped interfaces are left
                      out. Without --map every frame goes to the channel of
                      --params.
Example: canaltool play --map SIM00001="2;SIM00002;500" capture.pcapng
)";

// The ranges repeat the limits that errorsCommand and loadCommand in sim_command.cpp enforce: 256
// and 255 for the counts, 7 for the node, 8 for the length. The example leaves out --bitrate
// because the default open string supplies 500 kbit/s. Its 2000 frames a second of 8 zero bytes
// come to 270000 bits a second by the count of bus_load.cpp, a load of 54 percent.
const char *const SIM_HELP = R"(usage: canaltool sim status
       canaltool sim errors [--seconds N] TRANSMIT RECEIVE
       canaltool sim load --id ID --rate N [--ext] [--rtr] [--length N]
                          [--node N] [--bitrate KBIT] [--seconds N]

Controls of the simulated driver (include/canalusb/canalusb_sim.h), on the
adapter of --params, which the command opens.
  status   prints its error state, status word and error counters
  errors   sets its error counters (TRANSMIT 0 to 256, 256 being bus off;
           RECEIVE 0 to 255), prints the state, and with --seconds keeps the
           adapter on the bus that long, so other processes of a shared bus
           (CANALUSB_SIM_BUS) meet it in that state
  load     with the bus timing (CANALUSB_SIM_TIMING=bus): a phantom node
           (--node 0 to 7, default 0) sends N frames a second of ID (--ext
           for 29 bits, --rtr for remote frames, --length data bytes of zero,
           default 8) at the open string's bit rate or --bitrate, for
           --seconds N or until Ctrl-C. Its frames load the bus the other
           processes share and reach their adapters.
Example: CANALUSB_SIM_TIMING=bus CANALUSB_SIM_BUS=rig canaltool sim load --id 0x100 --rate 2000
)";

// parseOrder in top_command.cpp accepts exactly the three words listed for -s, and parseTopOptions
// refuses a -d below 0.05 or above 3600. The '*' after changed bytes stands in for the marking on
// a terminal, so that the change survives in a file or a pipe.
const char *const TOP_HELP =
    R"(usage: canaltool top [-c PARAMS...] [-d SECONDS] [-n COUNT] [-s id|rate|age]

A live view of the channel: one row per id (extended ids with 8 digits) with
its count, rate, period, last data (the bytes that changed since the last
refresh marked) and the time since it was last seen; above, the bus load in
percent of the bit rate (worst-case bit stuffing, as canbusload counts it),
frames per second in and out, the status word and the error counters.
On a terminal it fills the screen; keys: i, r, a sort by id, rate or age;
f or space freezes the screen; c clears the rows; q quits. Elsewhere it
prints the table at every refresh, the changed bytes followed by '*'.
  -c PARAMS  watch the channel opened with PARAMS; repeat for several
  -d SECONDS the time between refreshes (default 0.5)
  -n COUNT   end after COUNT refreshes (default: at q or Ctrl-C)
  -s ORDER   the first sort order (default id)
)";

} // namespace

// Compares the exact, case-sensitive name. The result points to a literal that lives as long as
// the program, so the caller must not free it.
const char *commandHelp(const std::string &command) {
  if (command == "dump") {
    return DUMP_HELP;
  }
  if (command == "send") {
    return SEND_HELP;
  }
  if (command == "gen") {
    return GEN_HELP;
  }
  if (command == "serve") {
    return SERVE_HELP;
  }
  if (command == "info") {
    return INFO_HELP;
  }
  if (command == "demo") {
    return DEMO_HELP;
  }
  if (command == "bridge") {
    return BRIDGE_HELP;
  }
  if (command == "play") {
    return PLAY_HELP;
  }
  if (command == "sim") {
    return SIM_HELP;
  }
  if (command == "top") {
    return TOP_HELP;
  }
  // Reached for the empty string too, so the result is never null and can be printed without a
  // check. A command that was given no branch above also ends here, without an error.
  return USAGE_TEXT;
}

} // namespace canaltool
