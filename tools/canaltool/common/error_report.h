// common/: small pieces every layer above uses and that belong to no one feature: this
// file, the exit codes and error lines; the frame syntax ("123#AABB"), frame filters, the
// option parser and its UsageError, the Ctrl-C flag, the names of CANAL results, the live
// status line. It includes only the public CANAL header.
//
// How every part of canaltool ends and reports a failure: the process exit codes and the
// one-line messages on stderr.
#pragma once

#include <cstdint>
#include <string>

namespace canaltool {

constexpr int EXIT_OK = 0;
constexpr int EXIT_RUNTIME_FAILURE = 1;
constexpr int EXIT_USAGE = 2;

// One line on stderr: "canaltool: <text>".
void printError(const std::string &text);
// "canaltool: <call> failed: CANAL_ERROR_... (n, meaning)".
void printCallFailure(const char *call, int32_t code);

} // namespace canaltool
