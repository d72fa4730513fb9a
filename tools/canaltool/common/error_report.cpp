#include "common/error_report.h"

#include <cstdio>

#include "common/interrupt_flag.h"
#include "common/result_names.h"

namespace canaltool {

void printError(const std::string &text) {
  std::fflush(stdout);
  // Not through stdio: a stderr nobody reads must not hold up Ctrl-C.
  const std::string line = "canaltool: " + text + "\n";
  writeUnlessInterrupted(STDERR_FD, line.data(), line.size());
}

void printCallFailure(const char *call, int32_t code) {
  printError(std::string(call) + " failed: " + describeResult(code));
}

} // namespace canaltool
