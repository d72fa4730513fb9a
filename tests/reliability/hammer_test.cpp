// Every export at once: threads call the 27 CANAL functions and the simulated unplug at random
// for ten seconds (CANALUSB_HAMMER_SECONDS) on a few handles that are live, closed or reused
// by a later open, with short time-outs on the blocking calls; pollers and blocking receivers
// meet on the same handles; a log handler calls the driver back (closes included) on every
// thread that logs, workers among them; now and then the process forks and the child closes
// what it inherited. No call may take longer than its time-out plus a second, every answer
// must be one the driver defines, and afterwards every channel is closed and the process
// holds the threads and files it held before.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "call_watchdog.h"
#include "canalusb/canalusb_log.h"
#include "figures.h"
#include "process_probe.h"
#include "sim_traffic.h"

namespace canalusb::reliability {
namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_THREAD__)
constexpr bool UNDER_TSAN = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool UNDER_TSAN = true;
#else
constexpr bool UNDER_TSAN = false;
#endif
#else
constexpr bool UNDER_TSAN = false;
#endif

constexpr const char *PREFIX = "HAMMER";
constexpr int ADAPTERS = 4; // all at one bit rate, so that they hear one another
constexpr int HAMMERS = UNDER_TSAN ? 4 : 8;
constexpr int POOL_SIZE = 6; // handles the hammers share: live, closed or reused
constexpr canalHandle FIRST_HANDLE = 1681;
constexpr int MAX_CHANNELS = 128;
// Handles that never name a channel.
constexpr canalHandle NO_CHANNEL[] = {0, -1, FIRST_HANDLE - 1, FIRST_HANDLE + MAX_CHANNELS,
                                      INT32_MAX};
// The slack every call gets on top of its own time-out.
constexpr auto GRACE = 1s;
// How long an open and a close take at most by themselves: the open sequence pauses 100 ms,
// the close sequence 100 ms and then waits up to 500 ms for each worker.
constexpr uint32_t OPEN_MS = 1000;
constexpr uint32_t CLOSE_MS = 1500;
constexpr uint32_t MAX_BLOCKING_MS = 20;
// A reset rebuilds every simulated adapter, and resets from several threads run one after
// another: under ThreadSanitizer on two cores a few of them take over a second together.
constexpr uint32_t RESET_MS = 2000;
// Unplugs: the first after this long, then at most one each period.
constexpr std::chrono::steady_clock::duration UNPLUG_FIRST = 500ms;
constexpr std::chrono::steady_clock::duration UNPLUG_EVERY = 200ms;
// Forks: at most one each period; the child closes the handles it inherited and exits.
constexpr std::chrono::steady_clock::duration FORK_EVERY = 300ms;
constexpr uint32_t FORK_MS = 2000;

int hammerSeconds() {
  const char *text = std::getenv("CANALUSB_HAMMER_SECONDS");
  const int seconds = text != nullptr ? std::atoi(text) : 0;
  return seconds > 0 ? seconds : 10;
}

// What the hammers do, in the order of the table of weights below.
enum Op {
  OPEN,
  CLOSE,
  GET_LEVEL,
  SEND,
  BLOCKING_SEND,
  RECEIVE,
  BLOCKING_RECEIVE,
  DATA_AVAILABLE,
  GET_STATUS,
  GET_STATISTICS,
  SET_FILTER,
  SET_MASK,
  SET_BAUDRATE,
  GET_VERSION,
  GET_DLL_VERSION,
  GET_VENDOR_STRING,
  SET_FILTER_11BIT,
  SET_FILTER_29BIT,
  GET_BOOTLOADER_VERSION,
  GET_HARDWARE_VERSION,
  GET_FIRMWARE_VERSION,
  GET_SERIAL_NUMBER,
  GET_VID_PID,
  GET_DEVICE_ID,
  GET_VENDOR,
  INTERFACE_START,
  INTERFACE_STOP,
  SIM_UNPLUG,
  SIM_RESET,
  FORK,
  OP_COUNT
};
constexpr const char *OP_NAMES[OP_COUNT] = {"CanalOpen",
                                            "CanalClose",
                                            "CanalGetLevel",
                                            "CanalSend",
                                            "CanalBlockingSend",
                                            "CanalReceive",
                                            "CanalBlockingReceive",
                                            "CanalDataAvailable",
                                            "CanalGetStatus",
                                            "CanalGetStatistics",
                                            "CanalSetFilter",
                                            "CanalSetMask",
                                            "CanalSetBaudrate",
                                            "CanalGetVersion",
                                            "CanalGetDllVersion",
                                            "CanalGetVendorString",
                                            "CanalSetFilter11bit",
                                            "CanalSetFilter29bit",
                                            "CanalGetBootloaderVersion",
                                            "CanalGetHardwareVersion",
                                            "CanalGetFirmwareVersion",
                                            "CanalGetSerialNumber",
                                            "CanalGetVidPid",
                                            "CanalGetDeviceId",
                                            "CanalGetVendor",
                                            "CanalInterfaceStart",
                                            "CanalInterfaceStop",
                                            "canalusbSimUnplug",
                                            "canalusbSimReset",
                                            "fork"};
// Every export equally often but for open and close, which take far longer than the rest
// and would otherwise leave little time for the others; an unplug is rare, so that the
// adapters are mostly there, and the reset that plugs them in again succeeds only while no
// channel is open.
constexpr std::array<int, OP_COUNT> OP_WEIGHTS = [] {
  std::array<int, OP_COUNT> weights{};
  for (int op = 0; op < SIM_UNPLUG; ++op) {
    weights[op] = 40;
  }
  weights[OPEN] = 10;
  weights[CLOSE] = 10;
  weights[SIM_UNPLUG] = 1;
  weights[SIM_RESET] = 20;
  weights[FORK] = 1;
  return weights;
}();

// The answers the driver defines for the calls that answer a result code.
bool isResultCode(int64_t answer) {
  switch (answer) {
  case CANAL_ERROR_SUCCESS:
  case CANAL_ERROR_FIFO_EMPTY:
  case CANAL_ERROR_FIFO_FULL:
  case CANAL_ERROR_GENERIC:
  case CANAL_ERROR_HARDWARE:
  case CANAL_ERROR_NOT_SUPPORTED:
  case CANAL_ERROR_TIMEOUT:
  case CANAL_ERROR_NOT_OPEN:
  case CANAL_ERROR_PARAMETER:
  case CANAL_ERROR_MEMORY:
  case CANAL_ERROR_COMMUNICATION:
    return true;
  default:
    return false;
  }
}

bool isNoChannel(canalHandle handle) {
  for (const canalHandle h : NO_CHANNEL) {
    if (h == handle) {
      return true;
    }
  }
  return false;
}

class Hammer {
public:
  Hammer() : lib_(simDriver()), watchdog_(HAMMERS + 1) {}

  void run(int seconds) {
    // A handler that calls the driver back, closes included, on whatever thread logs.
    auto setLog =
        reinterpret_cast<decltype(&canalusbSetLogHandler)>(lib_.symbol("canalusbSetLogHandler"));
    if (setLog == nullptr || setLog(&Hammer::handleLine, this, CANALUSB_LOG_DEBUG) != 0) {
      unexpected("canalusbSetLogHandler", 0, -1, "refused the handler");
    }
    std::vector<std::thread> hammers;
    for (int t = 0; t < HAMMERS; ++t) {
      hammers.emplace_back([this, t] { hammer(t); });
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop_.store(true);
    for (auto &t : hammers) {
      t.join();
    }
    if (setLog != nullptr) {
      setLog(nullptr, nullptr, CANALUSB_LOG_FROM_ENVIRONMENT);
    }
  }

  // Closes the channels the hammers left open; false when one of them would not close.
  bool closeTheRest() {
    bool closed = true;
    for (const auto &[handle, open] : openCount_) {
      if (open > 1) {
        unexpected("CanalOpen", handle, open, "handed out while its channel was open");
      } else if (open < 0) {
        unexpected("CanalClose", handle, open, "closed more channels than were opened");
      }
      if (open > 0) {
        const CallWatchdog::Watched watched(watchdog_, HAMMERS, "CanalClose", handle,
                                            std::chrono::milliseconds(CLOSE_MS) + GRACE);
        closed &= lib_.close(handle) == CANAL_ERROR_SUCCESS;
      }
    }
    openCount_.clear();
    return closed;
  }

  const std::vector<std::string> &unexpectedAnswers() const { return unexpected_; }
  uint64_t count(Op op) const { return calls_[op].load(); }
  uint64_t opened() const { return opened_.load(); }
  uint64_t closed() const { return closed_.load(); }
  uint64_t resets() const { return resets_.load(); }
  uint64_t forks() const { return forks_.load(); }
  uint64_t handlerCalls() const { return handlerCalls_.load(); }
  uint64_t handlerCloses() const { return handlerCloses_.load(); }

private:
  struct Thread {
    int slot;
    std::mt19937 random;
    canalMsg frame{};
    canalStatus status{};
    canalStatistics statistics{};
    uint32_t value = 0;
    char vendor[64] = {};

    uint32_t below(uint32_t n) { return static_cast<uint32_t>(random() % n); }
    bool oneIn(uint32_t n) { return below(n) == 0; }
  };

  void hammer(int slot) {
    Thread t{slot, std::mt19937(static_cast<uint32_t>(slot) * 7919u + 17u)};
    std::discrete_distribution<int> pick(OP_WEIGHTS.begin(), OP_WEIGHTS.end());
    while (!stop_.load()) {
      const auto op = static_cast<Op>(pick(t.random));
      ++calls_[op];
      call(t, op);
    }
  }

  // A handle from the pool (live, closed or reused), one near the first (perhaps another
  // hammer's), or one that never names a channel.
  canalHandle pickHandle(Thread &t) {
    const uint32_t kind = t.below(10);
    if (kind < 7) {
      return pool_[t.below(POOL_SIZE)].load();
    }
    if (kind < 9) {
      return FIRST_HANDLE + static_cast<canalHandle>(t.below(2 * ADAPTERS));
    }
    return NO_CHANNEL[t.below(std::size(NO_CHANNEL))];
  }

  template <typename Call>
  int64_t watched(Thread &t, Op op, canalHandle handle, uint32_t timeoutMs, Call call) {
    const CallWatchdog::Watched w(watchdog_, t.slot, OP_NAMES[op], handle,
                                  std::chrono::milliseconds(timeoutMs) + GRACE);
    return static_cast<int64_t>(call());
  }

  void call(Thread &t, Op op) {
    switch (op) {
    case OPEN:
      open(t);
      return;
    case CLOSE:
      close(t);
      return;
    case GET_VERSION:
    case GET_DLL_VERSION:
    case GET_LEVEL: {
      const canalHandle h = pickHandle(t);
      const int64_t answer = watched(t, op, h, 0, [&] {
        return op == GET_LEVEL ? lib_.getLevel(h)
                               : (op == GET_VERSION ? lib_.getVersion() : lib_.getDllVersion());
      });
      const uint32_t expected =
          op == GET_LEVEL ? CANAL_LEVEL_STANDARD
                          : (op == GET_VERSION ? CANAL_INTERFACE_VERSION : CANAL_DLL_VERSION);
      if (answer != expected) {
        unexpected(OP_NAMES[op], h, answer, "not the constant answer");
      }
      return;
    }
    case GET_VENDOR_STRING: {
      const char *text = reinterpret_cast<const char *>(
          watched(t, op, 0, 0, [&] { return reinterpret_cast<intptr_t>(lib_.getVendorString()); }));
      if (text != nullptr && strnlen(text, 256) == 256) {
        unexpected(OP_NAMES[op], 0, 256, "text without an end");
      }
      return;
    }
    case SIM_UNPLUG: {
      // Paced by time, not by the share of calls: the quick calls come by the hundred
      // thousand a second, and unplugs at that rate would leave no adapter to open.
      if (!unplugDue()) {
        return;
      }
      const std::string serial = adapterSerial(PREFIX, static_cast<int>(t.below(ADAPTERS)));
      if (watched(t, op, 0, 0, [&] { return lib_.simUnplug(serial.c_str()); }) != 0) {
        unexpected(OP_NAMES[op], 0, -1, "refused a known adapter");
      }
      return;
    }
    case FORK:
      forkChild(t);
      return;
    case SIM_RESET: {
      const int64_t answer = watched(
          t, op, 0, RESET_MS, [&] { return lib_.simReset(adapterList(PREFIX, ADAPTERS).c_str()); });
      resets_ += answer == 0;
      if (answer != 0 && answer != -1) {
        unexpected(OP_NAMES[op], 0, answer, "neither done nor refused");
      }
      return;
    }
    default:
      perHandle(t, op, pickHandle(t));
      return;
    }
  }

  void perHandle(Thread &t, Op op, canalHandle h) {
    // Now and then a null pointer where the call takes one.
    const bool null = t.oneIn(16);
    const uint32_t timeoutMs = t.below(MAX_BLOCKING_MS + 1);
    uint32_t *value = null ? nullptr : &t.value;
    t.frame.id = t.below(0x800);
    t.frame.sizeData = static_cast<uint8_t>(t.below(9));
    const int64_t answer = watched(t, op, h, timeoutMs, [&]() -> int32_t {
      switch (op) {
      case SEND:
        return lib_.send(h, null ? nullptr : &t.frame);
      case BLOCKING_SEND:
        return lib_.blockingSend(h, null ? nullptr : &t.frame, timeoutMs);
      case RECEIVE:
        return lib_.receive(h, null ? nullptr : &t.frame);
      case BLOCKING_RECEIVE:
        return lib_.blockingReceive(h, null ? nullptr : &t.frame, timeoutMs);
      case DATA_AVAILABLE:
        return lib_.dataAvailable(h);
      case GET_STATUS:
        return lib_.getStatus(h, null ? nullptr : &t.status);
      case GET_STATISTICS:
        return lib_.getStatistics(h, null ? nullptr : &t.statistics);
      case SET_FILTER:
        return lib_.setFilter(h, static_cast<uint32_t>(t.random()));
      case SET_MASK:
        return lib_.setMask(h, static_cast<uint32_t>(t.random()));
      case SET_BAUDRATE:
        return lib_.setBaudrate(h, 500000);
      case SET_FILTER_11BIT:
        return lib_.setFilter11bit(h, static_cast<int32_t>(t.below(4)), t.below(0x800),
                                   t.below(0x800));
      case SET_FILTER_29BIT:
        return lib_.setFilter29bit(h, static_cast<int32_t>(t.below(4)),
                                   static_cast<uint32_t>(t.random()) & 0x1FFFFFFF,
                                   static_cast<uint32_t>(t.random()) & 0x1FFFFFFF);
      case GET_BOOTLOADER_VERSION:
        return lib_.getBootloaderVersion(h, value);
      case GET_HARDWARE_VERSION:
        return lib_.getHardwareVersion(h, value);
      case GET_FIRMWARE_VERSION:
        return lib_.getFirmwareVersion(h, value);
      case GET_SERIAL_NUMBER:
        return lib_.getSerialNumber(h, value);
      case GET_VID_PID:
        return lib_.getVidPid(h, value);
      case GET_DEVICE_ID:
        return lib_.getDeviceId(h, value);
      case GET_VENDOR:
        return lib_.getVendor(h, null ? 0 : 1 + t.below(sizeof t.vendor),
                              null ? nullptr : t.vendor);
      case INTERFACE_START:
        return lib_.interfaceStart(h);
      case INTERFACE_STOP:
        return lib_.interfaceStop(h);
      default:
        return INT32_MIN;
      }
    });
    const bool known = op == DATA_AVAILABLE ? (answer >= 0) : isResultCode(answer);
    if (!known) {
      unexpected(OP_NAMES[op], h, answer, "not an answer the driver defines");
    } else if (isNoChannel(h) && answer != CANAL_ERROR_MEMORY &&
               !(op == SET_BAUDRATE && answer == CANAL_ERROR_NOT_SUPPORTED)) {
      unexpected(OP_NAMES[op], h, answer, "a handle that names no channel");
    }
  }

  bool unplugDue() { return due(nextUnplug_, UNPLUG_FIRST, UNPLUG_EVERY); }

  // True at most once per period, the first time after `first`.
  static bool due(std::atomic<std::chrono::steady_clock::rep> &next,
                  std::chrono::steady_clock::duration first,
                  std::chrono::steady_clock::duration every) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    auto at = next.load();
    if (at == 0) {
      next.compare_exchange_strong(at, now + first.count());
      return false;
    }
    return now >= at && next.compare_exchange_strong(at, now + every.count());
  }

  void open(Thread &t) {
    const uint32_t kind = t.below(10);
    const std::string params = openString(PREFIX, static_cast<int>(t.below(ADAPTERS)), 500);
    const char *text = kind == 0 ? nullptr : (kind == 1 ? "1;NOSUCH00;500" : params.c_str());
    const canalHandle h =
        static_cast<canalHandle>(watched(t, OPEN, 0, OPEN_MS, [&] { return lib_.open(text, 0); }));
    if (h == 0) {
      return;
    }
    if (h < FIRST_HANDLE || h >= FIRST_HANDLE + MAX_CHANNELS || kind < 2) {
      unexpected("CanalOpen", h, h, "not a handle the driver hands out");
      return;
    }
    ++opened_;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++openCount_[h];
    }
    pool_[t.below(POOL_SIZE)].store(h);
  }

  void close(Thread &t) {
    const canalHandle h = pickHandle(t);
    const int64_t answer = watched(t, CLOSE, h, CLOSE_MS, [&] { return lib_.close(h); });
    if (answer == CANAL_ERROR_SUCCESS && !isNoChannel(h)) {
      ++closed_;
      // The count may dip below 0 for a moment: the opener counts its handle after the open.
      std::lock_guard<std::mutex> lock(mutex_);
      --openCount_[h];
    } else if (answer != CANAL_ERROR_MEMORY) {
      unexpected("CanalClose", h, answer, "neither closed a channel nor found none");
    }
  }

  // The log handler: now and then a call back into the driver on a handle of the pool, and
  // rarely its close, which answers 0, 35, or 1 on the channel's own worker.
  static void handleLine(int, const char *, void *context) {
    auto *self = static_cast<Hammer *>(context);
    thread_local std::mt19937 random(
        static_cast<uint32_t>(std::hash<std::thread::id>()(std::this_thread::get_id())));
    ++self->handlerCalls_;
    const canalHandle h = self->pool_[random() % POOL_SIZE].load();
    canalStatus status{};
    canalMsg frame{};
    switch (random() % 32) {
    case 0: {
      const int32_t answer = self->lib_.close(h);
      if (answer == CANAL_ERROR_SUCCESS) {
        ++self->closed_;
        ++self->handlerCloses_;
        std::lock_guard<std::mutex> lock(self->mutex_);
        --self->openCount_[h];
      } else if (answer != CANAL_ERROR_MEMORY && answer != CANAL_ERROR_GENERIC) {
        self->unexpected("CanalClose in the handler", h, answer, "not an answer it defines");
      }
      return;
    }
    case 1:
    case 2:
      (void)self->lib_.getStatus(h, &status);
      return;
    case 3:
    case 4:
      (void)self->lib_.receive(h, &frame);
      return;
    case 5:
      (void)self->lib_.dataAvailable(h);
      return;
    default:
      return;
    }
  }

  // A child with the channels of the moment: it closes the handles it inherited (0, or 35
  // for one that names no channel) and opens none, then exits; it must exit normally.
  void forkChild(Thread &t) {
    if (!due(nextFork_, FORK_EVERY, FORK_EVERY)) {
      return;
    }
    const CallWatchdog::Watched w(watchdog_, t.slot, OP_NAMES[FORK], 0,
                                  std::chrono::milliseconds(FORK_MS) + GRACE);
    const pid_t pid = fork();
    if (pid < 0) {
      unexpected(OP_NAMES[FORK], 0, pid, "no child");
      return;
    }
    if (pid == 0) {
      int status = 0;
      for (const auto &pooled : pool_) {
        const int32_t answer = lib_.close(pooled.load());
        status |= (answer == CANAL_ERROR_SUCCESS || answer == CANAL_ERROR_MEMORY) ? 0 : 1;
      }
      status |= lib_.open(openString(PREFIX, 0, 500).c_str(), 0) == 0 ? 0 : 2;
      _exit(status);
    }
    ++forks_;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      unexpected(OP_NAMES[FORK], 0, status, "the child did not exit cleanly");
    }
  }

  void unexpected(const char *call, int64_t handle, int64_t answer, const char *why) {
    std::lock_guard<std::mutex> lock(unexpectedMutex_);
    if (unexpected_.size() < 20) {
      unexpected_.push_back(std::string(call) + "(" + std::to_string(handle) + ") answered " +
                            std::to_string(answer) + ": " + why);
    }
  }

  testing::CanalLibrary &lib_;
  CallWatchdog watchdog_;
  std::atomic<bool> stop_{false};
  std::atomic<std::chrono::steady_clock::rep> nextUnplug_{0};
  std::atomic<std::chrono::steady_clock::rep> nextFork_{0};
  std::atomic<uint64_t> forks_{0};
  std::atomic<uint64_t> handlerCalls_{0};
  std::atomic<uint64_t> handlerCloses_{0};
  std::atomic<canalHandle> pool_[POOL_SIZE] = {};
  std::mutex mutex_;
  std::map<canalHandle, int> openCount_; // opens minus successful closes, per handle value
  std::atomic<uint64_t> calls_[OP_COUNT] = {};
  std::atomic<uint64_t> opened_{0};
  std::atomic<uint64_t> closed_{0};
  std::atomic<uint64_t> resets_{0};
  std::mutex unexpectedMutex_;
  std::vector<std::string> unexpected_;
};

TEST(Hammer, EveryExportFromManyThreadsAtOnceAnswersInTimeAndLeavesNothingBehind) {
  auto &lib = simDriver();
  const std::string adapters = adapterList(PREFIX, ADAPTERS);
  ASSERT_EQ(lib.simReset(adapters.c_str()), 0);
  const ProcessSnapshot before = snapshot();
  const int seconds = hammerSeconds();
  std::vector<std::string> unexpectedAnswers;
  uint64_t calls = 0;
  {
    Hammer hammer;
    hammer.run(seconds);
    EXPECT_TRUE(hammer.closeTheRest());
    unexpectedAnswers = hammer.unexpectedAnswers();
    for (int op = 0; op < OP_COUNT; ++op) {
      EXPECT_GT(hammer.count(static_cast<Op>(op)), 0u) << OP_NAMES[op] << " was never called";
      calls += hammer.count(static_cast<Op>(op));
    }
    EXPECT_GT(hammer.opened(), 0u);
    reportFigures("hammer", {{"threads", HAMMERS},
                             {"seconds", static_cast<double>(seconds)},
                             {"calls", static_cast<double>(calls)},
                             {"channels_opened", static_cast<double>(hammer.opened())},
                             {"channels_closed", static_cast<double>(hammer.closed())},
                             {"unplugs", static_cast<double>(hammer.count(SIM_UNPLUG))},
                             {"resets", static_cast<double>(hammer.resets())},
                             {"forks", static_cast<double>(hammer.forks())},
                             {"handler_calls", static_cast<double>(hammer.handlerCalls())},
                             {"handler_closes", static_cast<double>(hammer.handlerCloses())}});
    EXPECT_GT(hammer.handlerCalls(), 0u) << "no line reached the handler";
  }
  for (const std::string &answer : unexpectedAnswers) {
    ADD_FAILURE() << answer;
  }
  // No channel is left: the adapters can be replaced, and no handle names a channel.
  EXPECT_EQ(lib.simReset(adapters.c_str()), 0) << "a channel is still open";
  for (canalHandle h = FIRST_HANDLE; h < FIRST_HANDLE + MAX_CHANNELS; ++h) {
    EXPECT_EQ(lib.close(h), CANAL_ERROR_MEMORY) << "handle " << h;
  }
  EXPECT_EQ(threadCount(), before.threads);
  EXPECT_EQ(openFileCount(), before.openFiles);
  EXPECT_FALSE(leakCheckFindsLeaks());
}

} // namespace
} // namespace canalusb::reliability
