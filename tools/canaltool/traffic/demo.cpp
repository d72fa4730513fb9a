// One simulated adapter generates traffic, a second one dumps it, and both show their
// statistics at the end.
#include "traffic/demo.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "common/interrupt_flag.h"
#include "common/status_line.h"
#include "driver/channel_session.h"
#include "driver/receive_loop.h"
#include "traffic/transmit_loop.h"

namespace canaltool {
namespace {

// Once sending has ended, the receiver goes on until it has every frame, or until none has
// arrived for this long (frames still queued are taken however many there are). Generous, so
// that a machine busy with other work does not cut the last frames off the summary.
constexpr auto DRAIN_IDLE_TIME = std::chrono::milliseconds(3000);

// One adapter's column in the final table. When valid is false the counters mean nothing and are
// printed as dashes.
struct StatisticsColumn {
  std::string name;
  canalStatistics stats{};
  bool valid = false;
};

// A failed call is reported here but still returns a named column, so the other adapter's figures
// can be printed beside it.
StatisticsColumn readStatistics(ChannelSession &session) {
  StatisticsColumn column;
  column.name = session.name();
  const int32_t rc = session.driver().getStatistics(session.handle(), &column.stats);
  column.valid = rc == CANAL_ERROR_SUCCESS;
  if (!column.valid) {
    printCallFailure("CanalGetStatistics", rc);
  }
  return column;
}

void printStatistics(const StatisticsColumn &left, const StatisticsColumn &right) {
  struct Row {
    const char *label;
    // A pointer to member lets one loop read the same counter from both adapters' structures; a
    // new table row needs only another entry in ROWS.
    uint32_t canalStatistics::*field;
  };
  static constexpr Row ROWS[] = {
      {"received frames", &canalStatistics::cntReceiveFrames},
      {"transmitted frames", &canalStatistics::cntTransmitFrames},
      {"received data bytes", &canalStatistics::cntReceiveData},
      {"transmitted data bytes", &canalStatistics::cntTransmitData},
      {"overruns", &canalStatistics::cntOverruns},
      {"bus warnings", &canalStatistics::cntBusWarnings},
      {"bus off", &canalStatistics::cntBusOff},
  };
  std::printf("\n%-24s %12s %12s\n", "statistics", left.name.c_str(), right.name.c_str());
  for (const Row &row : ROWS) {
    const std::string a = left.valid ? std::to_string(left.stats.*row.field) : "-";
    const std::string b = right.valid ? std::to_string(right.stats.*row.field) : "-";
    std::printf("%-24s %12s %12s\n", row.label, a.c_str(), b.c_str());
  }
}

} // namespace

// Runs the sender on its own thread and the receiver on the calling one. The order matters: open
// both channels, start sending, receive until the stop rule is met, join the sender, and only then
// read statistics and results.
int demo(ToolContext &context, const DemoOptions &options) {
  CanalDriver *driver = context.driver();
  if (driver == nullptr) {
    return EXIT_RUNTIME_FAILURE;
  }
  ChannelSession receiver(*driver);
  ChannelSession transmitter(*driver);
  // The receiver is opened first, so it is already there when the first frame is sent. If it
  // fails, the transmitter is not tried.
  if (!receiver.open(options.rxParams, context.options().flags) ||
      !transmitter.open(options.txParams, context.options().flags)) {
    return EXIT_RUNTIME_FAILURE;
  }
  uint32_t baseline = 0;
  if (!transmitter.transmittedFrames(baseline)) {
    return EXIT_RUNTIME_FAILURE;
  }
  std::printf("demo: %s sends random frames every %u ms, %s dumps them, for %u s "
              "(Ctrl-C stops)\n",
              transmitter.name().c_str(), static_cast<unsigned>(options.gapMs),
              receiver.name().c_str(), static_cast<unsigned>(options.seconds));
  std::fflush(stdout);

  // The deadline is fixed before the thread starts and copied into the stop function, so the two
  // threads share no clock state.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(options.seconds);
  GeneratorConfig config;
  TrafficGenerator generator(config);
  // The 0 means no limit on the frame count; the deadline or Ctrl-C ends the loop.
  TransmitLoop sending{transmitter, generator, options.gapMs, 0,
                       [end] { return std::chrono::steady_clock::now() >= end; }};
  std::atomic<bool> sendingDone{false};
  int sendResult = EXIT_OK;
  // The thread uses these locals by reference, so it must be joined before the function returns.
  std::thread sender([&] {
    sendResult = sending.run();
    // Set after the loop has returned, so whoever sees it true also sees the final sent count.
    sendingDone.store(true);
  });

  FramePrinter printer(receiver.name(), TimestampMode::Zero, false, stdout);
  StatusLine status;
  RateMeter txRate;
  RateMeter rxRate;
  ReceiveLoop receiving{receiver, printer, status, {}, 0, {}, {}};
  // After Ctrl-C the sender stops at once, and the receiver still takes in every frame it
  // sent, so the summary's counts agree.
  receiving.stopDecidesOnInterrupt = true;
  // While the sender is running its count still grows, and a receiver that has merely caught up
  // must not stop. Afterwards, 1000 sent and 1000 received ends the loop at once; with 998
  // received it ends 3 seconds after the last arrival.
  receiving.stop = [&] {
    if (!sendingDone.load()) {
      return false;
    }
    return receiving.received >= sending.sent.load() ||
           std::chrono::steady_clock::now() - receiving.lastArrival >= DRAIN_IDLE_TIME;
  };
  receiving.statusText = [&] {
    char buffer[160];
    // Read once, so the count shown and the rate computed from it agree although the sender keeps
    // counting.
    const uint64_t sent = sending.sent.load();
    std::snprintf(buffer, sizeof buffer, "%s tx %llu (%.0f/s)  %s rx %llu (%.0f/s)  queue %d",
                  transmitter.name().c_str(), static_cast<unsigned long long>(sent),
                  txRate.update(sent), receiver.name().c_str(),
                  static_cast<unsigned long long>(receiving.received),
                  rxRate.update(receiving.received),
                  static_cast<int>(driver->dataAvailable(receiver.handle())));
    return std::string(buffer);
  };
  const int receiveResult = receiving.run();
  // If receiving failed early, this waits until the sender reaches its deadline, fails or is
  // interrupted. It also makes sendResult readable here without a lock.
  sender.join();

  // Both loops have ended, so the demo itself no longer changes the counters.
  const StatisticsColumn left = readStatistics(transmitter);
  const StatisticsColumn right = readStatistics(receiver);
  printStatistics(left, right);
  // These are the loops' own counts, kept apart from the driver's counters in the table.
  std::printf("\n%s sent %llu frames, %s received %llu\n", transmitter.name().c_str(),
              static_cast<unsigned long long>(sending.sent.load()), receiver.name().c_str(),
              static_cast<unsigned long long>(receiving.received));
  std::fflush(stdout);
  // Statistics that could not be read fail the demo even when both loops succeeded.
  const bool ok = sendResult == EXIT_OK && receiveResult == EXIT_OK && left.valid && right.valid;
  return ok ? EXIT_OK : EXIT_RUNTIME_FAILURE;
}

} // namespace canaltool
