/*
 * Writes failure lines to stderr, flushing stdout first so that results printed earlier come
 * before the message.
 */
#include "common/error_report.h"

#include <cstdio>

#include "common/result_names.h"

namespace canaltool {

void printError(const std::string &text) {
  std::fflush(stdout);
  std::fprintf(stderr, "canaltool: %s\n", text.c_str());
}

void printCallFailure(const char *call, int32_t code) {
  printError(std::string(call) + " failed: " + describeResult(code));
}

} // namespace canaltool
