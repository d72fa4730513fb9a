// Frames per second from one simulated adapter to another: on the in-process bus, and on
// the bus shared by processes (two buses of one name in this process, each with its own
// socket and receiving thread, as two processes would have).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "backends/sim/process_bus.h"
#include "backends/sim/sim_adapter.h"
#include "model_helpers.h"

namespace canalusb::sim {
namespace {

constexpr uint32_t READ_WAIT_MS = 100;

std::unique_ptr<SimAdapter> startedAdapter(const char *serial) {
  auto adapter = std::make_unique<SimAdapter>(makeAdapterConfig(serial, 1), u"path");
  return adapter;
}

void start(SimAdapter &adapter) {
  adapter.withModel([](AdapterModel &model) { testing::startModel(model); });
}

// Drains an adapter's IN pipe on a thread of its own, counting frames, as the receive
// worker of an open channel would.
class Drain {
public:
  explicit Drain(SimAdapter &adapter) : adapter_(adapter), thread_([this] { run(); }) {}
  ~Drain() {
    stop_.store(true);
    thread_.join();
  }
  uint64_t frames() const { return frames_.load(); }

private:
  void run() {
    uint8_t packet[MAX_PACKET_BYTES];
    while (!stop_.load()) {
      const TransferOutcome outcome = adapter_.read(packet, sizeof packet, READ_WAIT_MS, token_, 1);
      if (outcome.status == TransferStatus::Ok) {
        frames_.fetch_add(outcome.transferred / FRAME_BYTES);
      }
    }
  }

  SimAdapter &adapter_;
  std::atomic<uint64_t> token_{1};
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> frames_{0};
  std::thread thread_;
};

uint32_t overrunsOf(SimAdapter &adapter) {
  uint32_t overruns = 0;
  adapter.withModel([&](AdapterModel &model) { overruns = model.statistics().overruns; });
  return overruns;
}

void sendAndWait(benchmark::State &state, SimAdapter &sender, SimAdapter &receiver,
                 const Drain &drain) {
  uint8_t packet[MAX_FRAMES_PER_PACKET * FRAME_BYTES];
  for (uint32_t k = 0; k < MAX_FRAMES_PER_PACKET; ++k) {
    const BusFrame frame = testing::makeFrame(0x100 + k);
    std::copy(frame.bytes, frame.bytes + FRAME_BYTES, packet + k * FRAME_BYTES);
  }
  uint64_t sent = 0;
  for (auto _ : state) {
    (void)sender.write(packet, sizeof packet);
    sent += MAX_FRAMES_PER_PACKET;
  }
  // Timed until every frame has arrived or been dropped by the receiver's full FIFO, so the
  // rate is end to end; the dropped share shows whether the reader kept up.
  uint32_t dropped = 0;
  while (drain.frames() + (dropped = overrunsOf(receiver)) < sent) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  state.SetItemsProcessed(static_cast<int64_t>(sent));
  state.counters["dropped"] = static_cast<double>(dropped) / static_cast<double>(sent);
}

void BM_InProcessBus(benchmark::State &state) {
  auto sender = startedAdapter("A");
  auto receiver = startedAdapter("B");
  LocalBus bus({sender.get(), receiver.get()});
  sender->attachBus(&bus);
  receiver->attachBus(&bus);
  start(*sender);
  start(*receiver);
  Drain drain(*receiver);
  sendAndWait(state, *sender, *receiver, drain);
}
BENCHMARK(BM_InProcessBus)->UseRealTime();

void BM_SharedBus(benchmark::State &state) {
  char pattern[] = "/tmp/canalusb-bus-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    state.SkipWithError("no temporary directory");
    return;
  }
  setenv("XDG_RUNTIME_DIR", pattern, 1);
  {
    auto sender = startedAdapter("A");
    auto receiver = startedAdapter("B");
    ProcessBus sendingSide("bench", {sender.get()});
    ProcessBus receivingSide("bench", {receiver.get()});
    sender->attachBus(&sendingSide);
    receiver->attachBus(&receivingSide);
    receivingSide.setInUse(true);
    sendingSide.setInUse(true);
    start(*sender);
    start(*receiver);
    {
      Drain drain(*receiver);
      sendAndWait(state, *sender, *receiver, drain);
    }
    sendingSide.setInUse(false);
    receivingSide.setInUse(false);
  }
  unsetenv("XDG_RUNTIME_DIR");
  std::filesystem::remove_all(pattern);
}
BENCHMARK(BM_SharedBus)->UseRealTime();

} // namespace
} // namespace canalusb::sim

BENCHMARK_MAIN();
