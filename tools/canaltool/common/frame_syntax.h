// cansend's frame syntax: ID#DATA for data frames, ID#R[LEN] for remote requests.
//
// ID is 3 hex digits for a standard (11-bit) identifier or 8 for an extended (29-bit) one;
// DATA is up to eight bytes of two hex digits each, optionally separated by '.'.
#pragma once

#include <string>

#include "canalusb/canal.h"

namespace canaltool {

// Parses text into a zero-filled message with the CANAL flags set for extended and
// remote frames. On failure returns false and says what is wrong in error.
bool parseFrame(const std::string &text, canalMsg &message, std::string &error);

// The frame in the same syntax, as candump's log format writes it ("123#AABB", "123#R2").
std::string formatFrame(const canalMsg &message);

} // namespace canaltool
