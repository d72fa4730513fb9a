// Carries out one control command line (control_protocol.h) on the adapters and gives the
// answer line, without its newline.
#pragma once

#include <string>
#include <vector>

namespace canalusb::qemu {

class GadgetAdapter;

std::string runControlCommand(const std::string &line,
                              const std::vector<GadgetAdapter *> &adapters);

} // namespace canalusb::qemu
