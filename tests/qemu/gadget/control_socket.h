// The control channel's socket: accepts one connection at a time, reads its command line,
// answers it and closes it (control_protocol.h).
#pragma once

#include <string>
#include <vector>

#include "common/controlled_adapter.h"

namespace canalusb::qemu {

// The listening socket, or -1 (with a message on stderr).
int openControlSocket(const std::string &path);
// Serves the listening socket until the process ends.
[[noreturn]] void serveControlSocket(int listener,
                                     const std::vector<ControlledAdapter *> &adapters);

} // namespace canalusb::qemu
