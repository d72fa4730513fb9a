// Eight pairs of simulated adapters under load for ten seconds (CANALUSB_STRESS_SECONDS):
// every channel sends to its peer from two threads and receives from two threads. Every frame
// must arrive exactly once, in each sender's order as each receiver sees it, and the adapters'
// counters must agree with what the application counted.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include "figures.h"
#include "sim_traffic.h"

namespace canalusb::reliability {
namespace {

using namespace std::chrono_literals;

// One bit rate per pair keeps the pairs apart on the simulated bus.
constexpr int PAIR_RATES_KBPS[] = {10, 20, 50, 100, 125, 250, 500, 1000};
constexpr int PAIRS = static_cast<int>(std::size(PAIR_RATES_KBPS));
constexpr const char *SERIAL_PREFIX = "STRESS";

int stressSeconds() {
  const char *text = std::getenv("CANALUSB_STRESS_SECONDS");
  // atoi answers 0 for text that is not a number, so an unset, unreadable, zero or negative value
  // gives ten seconds.
  const int seconds = text != nullptr ? std::atoi(text) : 0;
  return seconds > 0 ? seconds : 10;
}

// Runs in phases whose order matters: receivers up, senders up, senders joined, last frames
// awaited, receivers joined, then counts compared while the channels are still open, since the
// statistics are read through their handles.
TEST(Stress, EightPairsMoveEveryFrameExactlyOnceAndInOrder) {
  auto &lib = simDriver();
  ASSERT_EQ(lib.simReset(adapterList(SERIAL_PREFIX, 2 * PAIRS).c_str()), 0);
  std::vector<std::unique_ptr<TrafficChannel>> channels;
  for (int i = 0; i < 2 * PAIRS; ++i) {
    // i / 2 gives both halves of a pair one rate: adapters 6 and 7 open at 100 kbit/s.
    const canalHandle h = lib.open(openString(SERIAL_PREFIX, i, PAIR_RATES_KBPS[i / 2]).c_str(), 0);
    ASSERT_NE(h, 0) << "adapter " << i;
    channels.push_back(std::make_unique<TrafficChannel>(h, static_cast<uint8_t>(i)));
  }
  // Flipping the lowest bit pairs 0 with 1, 6 with 7, and works in both directions.
  auto peerOf = [&](int i) -> TrafficChannel & { return *channels[i ^ 1]; };

  // The receivers of all channels are started before the first sender, so early frames do not pile
  // up at a peer that has no reader yet.
  for (auto &c : channels) {
    c->startReceiving();
  }
  const auto start = Clock::now();
  for (int i = 0; i < 2 * PAIRS; ++i) {
    channels[i]->startSending(peerOf(i));
  }
  std::this_thread::sleep_for(std::chrono::seconds(stressSeconds()));
  for (auto &c : channels) {
    c->stopSending();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  // Everything sent is on its way; give the last frames generous time to arrive.
  const auto deadline = Clock::now() + 30s;
  // The senders are joined, so the sent totals are final. Damaged frames count as arrived; a lost
  // one keeps this false until the deadline, unless a duplicate makes up the number, and
  // checkDelivery then reports both.
  auto allArrived = [&] {
    for (int i = 0; i < 2 * PAIRS; ++i) {
      if (peerOf(i).receivedTotal() < channels[i]->sentTotal()) {
        return false;
      }
    }
    return true;
  };
  while (!allArrived() && Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  // The receivers' lists may be read only once their threads are joined.
  for (auto &c : channels) {
    c->stopReceiving();
  }

  uint64_t moved = 0, lost = 0, duplicates = 0, outOfOrder = 0, unknown = 0, damaged = 0;
  uint64_t queueFull = 0;
  for (int i = 0; i < 2 * PAIRS; ++i) {
    const TrafficChannel &from = *channels[i];
    const TrafficChannel &to = peerOf(i);
    SCOPED_TRACE("frames from channel " + std::to_string(i));
    for (int s = 0; s < TrafficChannel::SENDERS; ++s) {
      EXPECT_EQ(from.senderEnd(s), CANAL_ERROR_SUCCESS) << "sender " << s << " ended early";
    }
    for (int r = 0; r < TrafficChannel::RECEIVERS; ++r) {
      EXPECT_EQ(to.receiverEnd(r), CANAL_ERROR_SUCCESS) << "receiver " << r << " ended early";
    }
    const Delivery d = checkDelivery(from, to);
    // Without this, the zero counts below would also hold for a channel that sent nothing.
    EXPECT_GT(d.delivered, 0u);
    EXPECT_EQ(d.lost, 0u);
    EXPECT_EQ(d.duplicates, 0u);
    EXPECT_EQ(d.outOfOrder, 0u);
    EXPECT_EQ(d.unknown, 0u);
    EXPECT_EQ(to.damaged(), 0u);
    moved += d.delivered;
    lost += d.lost;
    duplicates += d.duplicates;
    outOfOrder += d.outOfOrder;
    unknown += d.unknown;
    damaged += to.damaged();
    queueFull += from.queueFullAnswers();

    canalStatistics sender{}, receiver{};
    ASSERT_EQ(lib.getStatistics(from.handle(), &sender), 0);
    ASSERT_EQ(lib.getStatistics(to.handle(), &receiver), 0);
    EXPECT_EQ(sender.cntTransmitFrames, from.sentTotal());
    // taggedFrame always fills 8 data bytes, so 1000 frames must show as 8000.
    EXPECT_EQ(sender.cntTransmitData, 8 * from.sentTotal());
    EXPECT_EQ(receiver.cntReceiveFrames, from.sentTotal());
    EXPECT_EQ(receiver.cntReceiveData, 8 * from.sentTotal());
    EXPECT_EQ(receiver.cntOverruns, 0u);
  }
  // Each channel closes on a thread of its own, so the sixteen closes can overlap. The traffic
  // threads have ended by then, so none of them still uses a handle.
  std::vector<std::thread> closers;
  for (auto &c : channels) {
    closers.emplace_back([&lib, h = c->handle()] { EXPECT_EQ(lib.close(h), 0); });
  }
  for (auto &t : closers) {
    t.join();
  }
  // The rate divides by the sending time alone, without the wait for the last frames. The
  // out_of_order figure also adds in unknown and damaged frames.
  reportFigures("stress", {{"channels", 2.0 * PAIRS},
                           {"threads_per_channel", 4},
                           {"seconds", seconds},
                           {"frames_moved", static_cast<double>(moved)},
                           {"frames_per_second", static_cast<double>(moved) / seconds},
                           {"frames_lost", static_cast<double>(lost)},
                           {"duplicates", static_cast<double>(duplicates)},
                           {"out_of_order", static_cast<double>(outOfOrder + unknown + damaged)},
                           {"queue_full_answers", static_cast<double>(queueFull)}});
}

} // namespace
} // namespace canalusb::reliability
