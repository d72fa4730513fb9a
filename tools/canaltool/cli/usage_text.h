// The tool's help texts.
#pragma once

#include <string>

namespace canaltool {

extern const char *const USAGE_TEXT;
// The help of one command; the general text for a name that is no command.
const char *commandHelp(const std::string &command);

} // namespace canaltool
