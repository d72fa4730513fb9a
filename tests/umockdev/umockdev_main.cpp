// The test programs' entry point: runs the program again with umockdev's preload library
// when it is not loaded, creates the testbed before anything can initialise libusb, and
// bounds every test's running time.
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "testbed.h"

namespace {

constexpr unsigned TEST_TIME_LIMIT_S = 60;
constexpr const char *PRELOAD_LIBRARY = "libumockdev-preload.so.0";
constexpr const char *REEXEC_MARK = "CANALUSB_UMOCKDEV_REEXECUTED";

void runAgainWithPreload(char **argv) {
  const char *preload = std::getenv("LD_PRELOAD");
  if ((preload != nullptr && std::strstr(preload, "libumockdev-preload") != nullptr) ||
      std::getenv(REEXEC_MARK) != nullptr) {
    return;
  }
  std::string value;
#ifdef CANALUSB_SANITIZER_RUNTIME
  // A sanitizer's runtime must come first among the libraries loaded.
  value = std::string(CANALUSB_SANITIZER_RUNTIME) + ":";
#endif
  value += PRELOAD_LIBRARY;
  if (preload != nullptr && *preload != '\0') {
    value = value + ":" + preload;
  }
  setenv("LD_PRELOAD", value.c_str(), 1);
#ifdef CANALUSB_TSAN_SUPPRESSIONS
  const char *options = std::getenv("TSAN_OPTIONS");
  const std::string tsanOptions = std::string(options != nullptr ? options : "") +
                                  " suppressions=" + CANALUSB_TSAN_SUPPRESSIONS;
  setenv("TSAN_OPTIONS", tsanOptions.c_str(), 1);
#endif
  setenv(REEXEC_MARK, "1", 1);
  execv("/proc/self/exe", argv);
  // Could not run again: the tests skip, as umockdev is not available.
}

extern "C" void onTimeLimit(int) {
  static const char message[] = "\nTest exceeded its time limit\n";
  (void)!write(STDERR_FILENO, message, sizeof message - 1);
  _exit(EXIT_FAILURE);
}

class TestTimeLimit : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo &) override { alarm(TEST_TIME_LIMIT_S); }
  void OnTestEnd(const ::testing::TestInfo &) override { alarm(0); }
};

} // namespace

int main(int argc, char **argv) {
  runAgainWithPreload(argv);
  (void)canalusb::umockdev_test::Testbed::create();
  ::testing::InitGoogleTest(&argc, argv);
  std::signal(SIGALRM, onTimeLimit);
  ::testing::UnitTest::GetInstance()->listeners().Append(new TestTimeLimit);
  return RUN_ALL_TESTS();
}
