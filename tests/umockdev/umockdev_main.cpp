// The test programs' entry point: runs the program again with umockdev's preload library
// when it is not loaded, creates the testbed before anything can initialise libusb, and
// bounds every test's running time.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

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

// Ends the program when a test runs too long. A thread rather than alarm(): sanitizers may
// hold a signal back while the thread it interrupts is blocked.
class TestTimeLimit : public ::testing::EmptyTestEventListener {
public:
  TestTimeLimit() : watchdog_([this] { watch(); }) {}
  ~TestTimeLimit() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      finished_ = true;
    }
    changed_.notify_all();
    watchdog_.join();
  }

private:
  using Clock = std::chrono::steady_clock;

  void OnTestStart(const ::testing::TestInfo &) override {
    std::lock_guard<std::mutex> lock(mutex_);
    deadline_ = Clock::now() + std::chrono::seconds(TEST_TIME_LIMIT_S);
    changed_.notify_all();
  }
  void OnTestEnd(const ::testing::TestInfo &) override {
    std::lock_guard<std::mutex> lock(mutex_);
    deadline_.reset();
    changed_.notify_all();
  }

  void watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!finished_) {
      if (!deadline_) {
        changed_.wait(lock);
      } else if (changed_.wait_until(lock, *deadline_) == std::cv_status::timeout && deadline_ &&
                 Clock::now() >= *deadline_) {
        static const char message[] = "\nTest exceeded its time limit\n";
        (void)!write(STDERR_FILENO, message, sizeof message - 1);
        _exit(EXIT_FAILURE);
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Clock::time_point> deadline_;
  bool finished_ = false;
  std::thread watchdog_;
};

} // namespace

int main(int argc, char **argv) {
  runAgainWithPreload(argv);
  (void)canalusb::umockdev_test::Testbed::create();
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::TestEventListeners &listeners = ::testing::UnitTest::GetInstance()->listeners();
  auto *timeLimit = new TestTimeLimit;
  listeners.Append(timeLimit);
  const int result = RUN_ALL_TESTS();
  delete listeners.Release(timeLimit);
  canalusb::umockdev_test::Testbed::removeFiles();
  return result;
}
