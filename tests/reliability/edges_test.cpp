// The driver at its edges, through the simulated driver's exports: receivers of different
// kinds on one handle, a close among callers that keep calling, log handlers that call the
// driver back from every thread, a standard error nobody reads, and a fork with channels open.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "call_watchdog.h"
#include "canalusb/canalusb_log.h"
#include "process_probe.h"
#include "sim_traffic.h"

namespace canalusb::reliability {
namespace {

using namespace std::chrono_literals;

constexpr const char *PREFIX = "EDGES";
constexpr uint32_t INFINITE_WAIT = 0xFFFFFFFFu;
// An open takes about 100 ms, a close up to about 600 ms; a hang takes for ever.
constexpr auto CALL_LIMIT = 5s;

using SetLogHandler = decltype(&canalusbSetLogHandler);

SetLogHandler setLogHandler() {
  return reinterpret_cast<SetLogHandler>(simDriver().symbol("canalusbSetLogHandler"));
}

canalMsg numberedFrame(uint32_t n) {
  canalMsg frame{};
  frame.id = n & 0x7FF;
  frame.sizeData = 4;
  std::memcpy(frame.data, &n, sizeof n);
  return frame;
}

// A thread that sends one frame on the handle each period (when `on`) until it is destroyed.
class PacedSender {
public:
  PacedSender(testing::CanalLibrary &lib, canalHandle h, std::chrono::microseconds period, bool on)
      : thread_([this, &lib, h, period, on] {
          const canalMsg frame = numberedFrame(1);
          while (on && running_.load()) {
            (void)lib.send(h, &frame);
            std::this_thread::sleep_for(period);
          }
        }) {}
  ~PacedSender() { stop(); }
  PacedSender(const PacedSender &) = delete;
  PacedSender &operator=(const PacedSender &) = delete;
  void stop() {
    running_ = false;
    if (thread_.joinable()) {
      thread_.join();
    }
  }

private:
  std::atomic<bool> running_{true};
  std::thread thread_;
};

class Edges : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_NE(setLog, nullptr);
    ASSERT_EQ(lib.simReset(adapterList(PREFIX, 2).c_str()), 0);
    base = snapshot();
  }
  void TearDown() override {
    setLog(nullptr, nullptr, CANALUSB_LOG_FROM_ENVIRONMENT);
    for (canalHandle h : opened) {
      lib.close(h);
    }
    EXPECT_TRUE(waitFor([&] { return threadCount() == base.threads; }, 2s))
        << threadCount() << " threads, " << base.threads << " before";
    EXPECT_EQ(openFileCount(), base.openFiles);
  }
  canalHandle open(int adapter) {
    const canalHandle h = lib.open(openString(PREFIX, adapter, 500).c_str(), 0);
    if (h != 0) {
      opened.push_back(h);
    }
    return h;
  }
  void forget(canalHandle h) { std::erase(opened, h); }

  testing::CanalLibrary &lib = simDriver();
  SetLogHandler setLog = setLogHandler();
  ProcessSnapshot base{};
  std::vector<canalHandle> opened;
};

// A receiver blocked without time-out beside one that polls: whatever the poller takes, the
// blocked one takes the rest of each burst at once, never sleeping while frames wait.
TEST_F(Edges, ABlockedReceiverTakesWhatAPollerLeavesInTheQueue) {
  const canalHandle rx = open(0);
  const canalHandle tx = open(1);
  ASSERT_NE(rx, 0);
  ASSERT_NE(tx, 0);
  constexpr int ROUNDS = 30;
  constexpr uint32_t BURST = 3;
  std::atomic<uint32_t> blockedTook{0};
  std::thread blocked([&] {
    canalMsg frame;
    while (lib.blockingReceive(rx, &frame, INFINITE_WAIT) == CANAL_ERROR_SUCCESS) {
      ++blockedTook;
    }
  });
  uint32_t polled = 0;
  int stuckRounds = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    // The poller spins until it has taken one frame of the burst (or the blocked receiver
    // took all of it), then leaves the rest to the blocked receiver.
    std::atomic<bool> polling{true};
    std::atomic<uint32_t> polledNow{0};
    std::thread poller([&] {
      canalMsg frame;
      while (polling.load() && blockedTook.load() + polled < (round + 1) * BURST) {
        if (lib.receive(rx, &frame) == CANAL_ERROR_SUCCESS) {
          polledNow = 1;
          return;
        }
      }
    });
    for (uint32_t k = 0; k < BURST; ++k) {
      const canalMsg frame = numberedFrame(round * BURST + k);
      ASSERT_EQ(lib.send(tx, &frame), CANAL_ERROR_SUCCESS);
    }
    (void)waitFor([&] { return polledNow.load() + blockedTook.load() + polled > round * BURST; },
                  1s);
    polling = false;
    poller.join();
    polled += polledNow.load();
    const bool allTaken =
        waitFor([&] { return blockedTook.load() + polled == (round + 1) * BURST; }, 1s);
    stuckRounds += allTaken ? 0 : 1;
    if (!allTaken) {
      ADD_FAILURE() << "round " << round << ": " << lib.dataAvailable(rx)
                    << " frames wait while a receiver is blocked";
      // The next burst wakes the blocked receiver; count what it then takes as this round's.
    }
    ASSERT_TRUE(waitFor([&] { return blockedTook.load() + polled >= (round + 1) * BURST; }, 3s));
  }
  EXPECT_EQ(stuckRounds, 0);
  EXPECT_EQ(lib.close(rx), CANAL_ERROR_SUCCESS);
  forget(rx);
  blocked.join();
}

// Threads that keep calling a handle while it is closed answer 35 once it is gone; they must
// not hold the close up.
TEST_F(Edges, CallersOfAClosingHandleDoNotHoldTheCloseUp) {
  const canalHandle h = open(0);
  ASSERT_NE(h, 0);
  constexpr int CALLERS = 24;
  std::atomic<bool> stop{false};
  std::atomic<int> started{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < CALLERS; ++c) {
    callers.emplace_back([&, c] {
      ++started;
      canalMsg frame{};
      canalStatus status{};
      while (!stop.load()) {
        if (c % 2 == 0) {
          (void)lib.receive(h, &frame);
        } else {
          (void)lib.getStatus(h, &status);
        }
      }
    });
  }
  ASSERT_TRUE(waitFor([&] { return started.load() == CALLERS; }, 5s));
  std::this_thread::sleep_for(20ms);
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    EXPECT_EQ(lib.close(h), CANAL_ERROR_SUCCESS);
    closed = true;
  });
  const bool inTime = waitFor([&] { return closed.load(); }, 3s);
  stop = true;
  closer.join();
  for (auto &t : callers) {
    t.join();
  }
  forget(h);
  EXPECT_TRUE(inTime) << "the close waited for the callers to stop";
}

// What a handler does with the driver while it runs.
struct CallBack {
  testing::CanalLibrary *lib = nullptr;
  std::atomic<canalHandle> statusOf{0};    // CanalGetStatus and CanalGetStatistics on it
  std::atomic<canalHandle> closeOnGone{0}; // CanalClose when a worker says the adapter is gone
  std::atomic<int32_t> closeAnswer{-1};
  std::atomic<int> lines{0};
};

void callBack(int, const char *line, void *context) {
  auto *c = static_cast<CallBack *>(context);
  ++c->lines;
  if (const canalHandle h = c->statusOf.load(); h != 0) {
    canalStatus status{};
    canalStatistics statistics{};
    (void)c->lib->getStatus(h, &status);
    (void)c->lib->getStatistics(h, &statistics);
  }
  if (std::strstr(line, "the adapter is gone") != nullptr) {
    if (const canalHandle h = c->closeOnGone.exchange(0); h != 0) {
      c->closeAnswer = c->lib->close(h);
    }
  }
}

// A handler that queries the very channel whose refused request is being logged, and
// refused opens on other threads whose handlers query a channel that is logging: nothing
// deadlocks, every call answers.
TEST_F(Edges, AHandlerThatCallsTheChannelBeingLoggedNeverDeadlocks) {
  const canalHandle h = open(0);
  ASSERT_NE(h, 0);
  CallBack c;
  c.lib = &lib;
  c.statusOf = h;
  ASSERT_EQ(setLog(callBack, &c, CANALUSB_LOG_DEBUG), 0);
  const std::string serial = adapterSerial(PREFIX, 0);
  constexpr unsigned char GET_STATUS = 0x0D;
  ASSERT_EQ(lib.simSetResult(serial.c_str(), GET_STATUS, 4), 0);
  constexpr int THREADS = 4;
  CallWatchdog watchdog(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const CallWatchdog::Watched watched(watchdog, t, t % 2 ? "CanalOpen" : "CanalGetStatus", h,
                                            CALL_LIMIT);
        if (t % 2 == 0) {
          canalStatus status{};
          EXPECT_EQ(lib.getStatus(h, &status), CANAL_ERROR_COMMUNICATION);
        } else {
          EXPECT_EQ(lib.open("1;NOSUCH00;500", 0), 0);
        }
      }
    });
  }
  for (auto &t : threads) {
    t.join();
  }
  ASSERT_EQ(setLog(nullptr, nullptr, CANALUSB_LOG_OFF), 0);
  ASSERT_EQ(lib.simSetResult(serial.c_str(), GET_STATUS, 0), 0);
  EXPECT_GT(c.lines.load(), 0);
}

// A handler that closes the channel when one of its workers says the adapter is gone, with
// and without traffic: the close either completes or answers at once, and nothing is left
// taken (the adapter opens again, the threads are back).
TEST_F(Edges, AHandlerClosingTheChannelOfTheWorkerThatLogsLeavesNothingTaken) {
  for (const bool traffic : {false, true}) {
    SCOPED_TRACE(traffic ? "with traffic" : "without traffic");
    ASSERT_EQ(lib.simReset(adapterList(PREFIX, 2).c_str()), 0);
    const canalHandle h = open(0);
    const canalHandle peer = open(1);
    ASSERT_NE(h, 0);
    ASSERT_NE(peer, 0);
    CallBack c;
    c.lib = &lib;
    c.closeOnGone = h;
    ASSERT_EQ(setLog(callBack, &c, CANALUSB_LOG_ERROR), 0);
    PacedSender sender(lib, h, 100us, traffic);
    ASSERT_EQ(lib.simUnplug(adapterSerial(PREFIX, 0).c_str()), 0);
    const bool answered = waitFor([&] { return c.closeAnswer.load() != -1; }, 5s);
    sender.stop();
    ASSERT_TRUE(answered) << "the handler's close did not return";
    ASSERT_EQ(setLog(nullptr, nullptr, CANALUSB_LOG_OFF), 0);
    // Closed by the handler, or refused there and closed now: either way exactly once.
    const int32_t closeNow = lib.close(h);
    if (c.closeAnswer.load() == CANAL_ERROR_SUCCESS) {
      EXPECT_EQ(closeNow, CANAL_ERROR_MEMORY);
    } else {
      EXPECT_EQ(c.closeAnswer.load(), CANAL_ERROR_GENERIC);
      EXPECT_EQ(closeNow, CANAL_ERROR_SUCCESS);
    }
    forget(h);
    EXPECT_EQ(lib.close(peer), CANAL_ERROR_SUCCESS);
    forget(peer);
    EXPECT_EQ(lib.simReset(adapterList(PREFIX, 2).c_str()), 0) << "an adapter is still open";
  }
}

// Lines that contain a text, collected by a handler.
struct MatchingLines {
  const char *text = "";
  std::mutex mutex;
  std::vector<std::string> lines;
};

void collectMatching(int, const char *line, void *context) {
  auto *m = static_cast<MatchingLines *>(context);
  if (std::strstr(line, m->text) != nullptr) {
    const std::lock_guard<std::mutex> lock(m->mutex);
    m->lines.emplace_back(line);
  }
}

// A reader that keeps the receive queue at its limit, taking a few frames at a time while
// packets keep coming: dropping starts and stops all the time, yet it is reported at most
// about once a second, with every dropped frame counted.
TEST_F(Edges, DropsAtAFullReceiveQueueAreReportedAtMostOnceASecond) {
  constexpr uint32_t QUEUE_LIMIT = 500000;
  const canalHandle h = open(0);
  ASSERT_NE(h, 0);
  const std::string serial = adapterSerial(PREFIX, 0);
  std::vector<canalMsg> frames(3);
  for (uint32_t i = 0; i < 3; ++i) {
    frames[i] = numberedFrame(i);
  }
  const std::vector<uint8_t> packet = bulkPacket(frames);
  for (uint32_t n = 0; n < QUEUE_LIMIT; n += 3) {
    ASSERT_EQ(injectPacket(serial, packet), 0);
  }
  ASSERT_EQ(drainInFifo(serial), 0);
  ASSERT_EQ(lib.dataAvailable(h), static_cast<int32_t>(QUEUE_LIMIT));

  MatchingLines reports;
  reports.text = "receive queue";
  ASSERT_EQ(setLog(collectMatching, &reports, CANALUSB_LOG_INFO), 0);
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    canalMsg frame;
    while (reading.load()) {
      for (int k = 0; k < 5; ++k) {
        (void)lib.receive(h, &frame);
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  const auto start = Clock::now();
  constexpr auto LOAD = 2500ms;
  while (Clock::now() - start < LOAD) {
    ASSERT_EQ(injectPacket(serial, packet), 0);
  }
  reading = false;
  reader.join();
  ASSERT_EQ(drainInFifo(serial), 0);
  const double seconds = millisSince(start) / 1000.0;
  ASSERT_EQ(setLog(nullptr, nullptr, CANALUSB_LOG_OFF), 0);
  // Each second may bring one report of each kind.
  EXPECT_LE(reports.lines.size(), 2 * static_cast<size_t>(seconds + 1))
      << reports.lines.size() << " reports in " << seconds << " s";
  EXPECT_FALSE(reports.lines.empty());
}

// Standard error as a pipe that nobody reads, full: refused opens and a worker that gives up
// log more than fits, yet every call answers at once and the close returns; once the pipe is
// read again, lines get through, and the first says how many were dropped.
TEST_F(Edges, AStandardErrorNobodyReadsNeverHoldsTheDriverUp) {
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  ASSERT_EQ(fcntl(pipeEnds[1], F_SETFL, O_NONBLOCK), 0);
  const std::string filler(4096, 'x');
  while (::write(pipeEnds[1], filler.data(), filler.size()) > 0) {
  }
  ASSERT_EQ(fcntl(pipeEnds[1], F_SETFL, 0), 0);
  std::fflush(stderr);
  const int savedStderr = dup(STDERR_FILENO);
  ASSERT_GE(savedStderr, 0);
  ASSERT_EQ(dup2(pipeEnds[1], STDERR_FILENO), STDERR_FILENO);
  ASSERT_EQ(setLog(nullptr, nullptr, CANALUSB_LOG_DEBUG), 0);

  CallWatchdog watchdog(1);
  {
    const CallWatchdog::Watched watched(watchdog, 0, "refused CanalOpen", 0, CALL_LIMIT);
    for (int i = 0; i < 200; ++i) {
      EXPECT_EQ(lib.open("1;NOSUCH00;500", 0), 0);
    }
  }
  const canalHandle h = open(0);
  ASSERT_NE(h, 0);
  ASSERT_EQ(lib.simUnplug(adapterSerial(PREFIX, 0).c_str()), 0);
  canalStatus status{};
  EXPECT_TRUE(waitFor([&] { return lib.getStatus(h, &status) == CANAL_ERROR_HARDWARE; }, 2s));
  {
    const CallWatchdog::Watched watched(watchdog, 0, "CanalClose", h, CALL_LIMIT);
    EXPECT_EQ(lib.close(h), CANAL_ERROR_SUCCESS);
    forget(h);
  }

  // Read the pipe empty, then log one more line.
  ASSERT_EQ(fcntl(pipeEnds[0], F_SETFL, O_NONBLOCK), 0);
  std::string text;
  char chunk[4096];
  for (ssize_t n; (n = ::read(pipeEnds[0], chunk, sizeof chunk)) > 0;) {
    text.append(chunk, static_cast<size_t>(n));
  }
  EXPECT_EQ(lib.open("1;NOSUCH00;500", 0), 0);
  text.clear();
  for (ssize_t n; (n = ::read(pipeEnds[0], chunk, sizeof chunk)) > 0;) {
    text.append(chunk, static_cast<size_t>(n));
  }
  setLog(nullptr, nullptr, CANALUSB_LOG_FROM_ENVIRONMENT);
  dup2(savedStderr, STDERR_FILENO);
  close(savedStderr);
  close(pipeEnds[0]);
  close(pipeEnds[1]);
  EXPECT_EQ(text.rfind("canalusb: error: ", 0), 0u) << text;
  EXPECT_NE(text.find(" lines of the log were dropped"), std::string::npos) << text;
  EXPECT_NE(text.find("no adapter with serial NOSUCH00"), std::string::npos) << text;
}

// A child of a process with channels open closes the inherited handles, as programs do with
// what they inherit: it neither crashes nor touches the parent's adapters or threads, and the
// parent's channels carry on.
TEST_F(Edges, AChildAfterForkClosesInheritedHandlesWithoutTouchingTheParents) {
  const canalHandle rx = open(0);
  const canalHandle tx = open(1);
  ASSERT_NE(rx, 0);
  ASSERT_NE(tx, 0);
  PacedSender sender(lib, tx, 200us, true);
  std::this_thread::sleep_for(20ms);
  for (int child = 0; child < 5; ++child) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Only async-signal-safe work would be strictly portable here; the driver's exports
      // are what is under test.
      int status = 0;
      canalMsg frame{};
      status |= lib.send(tx, &frame) == CANAL_ERROR_MEMORY ? 0 : 1;
      status |= lib.dataAvailable(rx) == CANAL_ERROR_MEMORY ? 0 : 2;
      status |= lib.close(rx) == CANAL_ERROR_SUCCESS ? 0 : 4;
      status |= lib.close(tx) == CANAL_ERROR_SUCCESS ? 0 : 8;
      status |= lib.close(rx) == CANAL_ERROR_MEMORY ? 0 : 16;
      status |= lib.open(openString(PREFIX, 0, 500).c_str(), 0) == 0 ? 0 : 32;
      _exit(status);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "child " << child;
  }
  const uint64_t before = static_cast<uint64_t>(lib.dataAvailable(rx));
  EXPECT_TRUE(waitFor([&] { return static_cast<uint64_t>(lib.dataAvailable(rx)) > before; }, 2s))
      << "the parent's channel stopped receiving";
}

} // namespace
} // namespace canalusb::reliability
