// The commands of the socketcand protocol, read from the text of one element (what stands
// between '<' and '>'). A pure function: no state, no I/O, so it can be fuzzed and tested
// as a table.
//
// Identifiers are hexadecimal. Eight digits, or a value above 7FF, mean an extended
// (29-bit) identifier; up to 1FFFFFFF is taken. Lengths and data bytes are hexadecimal too
// (one or two digits per byte, as python-can writes them); intervals are decimal seconds and
// microseconds, the statistics period decimal milliseconds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "canalusb/canal.h"

namespace canaltool {

enum class CommandKind {
  Open,        // open NAME
  RawMode,     // rawmode
  BcmMode,     // bcmmode
  ControlMode, // controlmode
  Echo,        // echo
  Send,        // send ID DLC B0 B1 ...
  SendRtr,     // sendrtr ID DLC
  Add,         // add SECS USECS ID DLC B0 ...: cyclic transmission
  Update,      // update ID DLC B0 ...: new data for a cyclic transmission
  Delete,      // delete ID
  Filter,      // filter SECS USECS ID DLC MASK0 ...: frames whose masked data changes
  Subscribe,   // subscribe SECS USECS ID: every frame with ID, at most one per interval
  Unsubscribe, // unsubscribe ID
  Statistics,  // statistics MS: counters every MS milliseconds, 0 stops
};

struct Command {
  CommandKind kind = CommandKind::Echo;
  std::string busName;         // Open
  uint64_t intervalMicros = 0; // Add, Filter, Subscribe, Statistics
  // The id and its flags for every command that names one; sizeData and data for Send, Add,
  // Update (the frame) and Filter (the mask); sizeData alone for SendRtr.
  canalMsg frame{};
};

struct CommandParse {
  bool ok = false;
  Command command;
  std::string error; // when not ok: what is wrong, without any of the client's text
};

CommandParse parseCommand(std::string_view element);

// Bus names that open and --bus accept: 1 to 32 letters, digits, '_', '-' or '.'.
bool isValidBusName(std::string_view name);

} // namespace canaltool
