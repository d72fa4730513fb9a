// Cost per message of the node list and the queues, at shallow and deep queue depths:
// the per-message cost must not grow with the number of messages already queued.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "channel/channel.h"

namespace canalusb {
namespace {

void fill(NodeListHelper &helper, NodeList &list, int64_t depth) {
  for (int64_t i = 0; i < depth; ++i) {
    helper.insertNode(&list, newNodeWithPayload(sizeof(canalMsg)));
  }
}

void fill(MessageQueue &queue, int64_t depth) {
  queue.withLockedList(
      [depth](NodeList &list, NodeListHelper &helper) { fill(helper, list, depth); });
}

// Append at the tail and remove the head, the queues' steady state, at a given depth.
void BM_NodeListAppendRemove(benchmark::State &state) {
  NodeListHelper helper;
  NodeList list;
  helper.initList(&list, 0);
  fill(helper, list, state.range(0));
  for (auto _ : state) {
    helper.insertNode(&list, newNodeWithPayload(sizeof(canalMsg)));
    helper.removeNode(&list, list.head);
  }
  state.SetItemsProcessed(state.iterations());
  helper.removeAll(&list);
}
BENCHMARK(BM_NodeListAppendRemove)->Arg(0)->Arg(1000)->Arg(500000);

struct OpenChannel {
  OpenChannel() : channel(defaultUsbPlatform()) {
    channel.isOpen = true;
    channel.deviceAlive = true;
    channel.rxRun = true;
    channel.txRun = true;
  }
  Channel channel;
};

// CanalSend's work with a thread that drains the transmit queue as the transmit worker does.
void BM_SendToConsumer(benchmark::State &state) {
  OpenChannel open;
  Channel &c = open.channel;
  fill(c.txQueue, state.range(0));
  const uint32_t floor = static_cast<uint32_t>(state.range(0));
  std::atomic<bool> running{true};
  std::thread consumer([&] {
    canalMsg taken;
    while (running.load(std::memory_order_relaxed)) {
      if (c.txQueue.lockedCount() <= floor || !c.txQueue.takeHead(&taken)) {
        c.txQueue.arrival().wait(1);
      }
    }
  });
  canalMsg m{};
  for (auto _ : state) {
    while (c.send(&m) != 0) {
    }
  }
  running = false;
  consumer.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendToConsumer)->Arg(0)->Arg(499000)->UseRealTime();

// CanalBlockingReceive's work with a thread that queues messages as the receive worker does.
void BM_ProducerToBlockingReceive(benchmark::State &state) {
  OpenChannel open;
  Channel &c = open.channel;
  fill(c.rxQueue, state.range(0));
  const uint32_t ceiling = static_cast<uint32_t>(state.range(0)) + 1000;
  std::atomic<bool> running{true};
  std::thread producer([&] {
    const canalMsg m{};
    while (running.load(std::memory_order_relaxed)) {
      if (c.rxQueue.count() >= ceiling) {
        std::this_thread::yield();
        continue;
      }
      c.rxQueue.appendReceived(&m, 1);
    }
  });
  canalMsg got;
  for (auto _ : state) {
    while (c.blockingReceive(&got, 100) != 0) {
    }
  }
  running = false;
  producer.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProducerToBlockingReceive)->Arg(0)->Arg(499000)->UseRealTime();

} // namespace
} // namespace canalusb

BENCHMARK_MAIN();
