// The bus shared by processes, with several buses of one name in this process standing in
// for the processes: each has its own registration, socket and receiving thread, exactly as
// a process of its own would.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backends/sim/process_bus.h"
#include "backends/sim/sim_adapter.h"
#include "model_helpers.h"
#include "private_runtime_dir.h"
#include "read_frames.h"

namespace canalusb::sim {
namespace {

using testing::configureBlock;
using testing::frameId;
using testing::frameTimestamp;
using testing::makeFrame;
using testing::startModel;

// Generous: only a hang should ever reach it.
constexpr auto PATIENCE = std::chrono::seconds(30);
constexpr uint32_t READ_WAIT_MS = 50;

// One simulated adapter on a bus of its own, as in a process of its own.
struct Member {
  std::unique_ptr<SimAdapter> adapter;
  std::unique_ptr<ProcessBus> bus;
  std::atomic<uint64_t> token{1};

  Member(const std::string &busName, const std::string &serial,
         std::vector<uint8_t> timing = configureBlock()) {
    adapter = std::make_unique<SimAdapter>(makeAdapterConfig(serial, 1), u"path");
    std::vector<SimAdapter *> members{adapter.get()};
    bus = std::make_unique<ProcessBus>(busName, members);
    adapter->attachBus(bus.get());
    bus->setInUse(true);
    adapter->withModel([&](AdapterModel &model) { startModel(model, timing); });
  }
  ~Member() { bus->setInUse(false); }

  void send(std::vector<BusFrame> frames) {
    std::vector<uint8_t> packet;
    for (const BusFrame &frame : frames) {
      packet.insert(packet.end(), frame.bytes, frame.bytes + FRAME_BYTES);
    }
    ASSERT_EQ(adapter->write(packet.data(), static_cast<uint32_t>(packet.size())).status,
              TransferStatus::Ok);
  }

  // The next count frames to arrive, in order; fewer if they do not come.
  std::vector<std::vector<uint8_t>> receive(size_t count) {
    return testing::readFrames(*adapter, token, count, READ_WAIT_MS, PATIENCE);
  }

  AdapterStatistics statistics() {
    AdapterStatistics stats;
    adapter->withModel([&](AdapterModel &model) { stats = model.statistics(); });
    return stats;
  }
};

std::vector<uint32_t> idsOf(const std::vector<std::vector<uint8_t>> &frames) {
  std::vector<uint32_t> ids;
  for (const auto &frame : frames) {
    ids.push_back(frameId(frame.data()));
  }
  return ids;
}

std::vector<std::string> entriesOf(const std::string &dir) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto &entry : std::filesystem::directory_iterator(dir, error)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

class ProcessBusTest : public testing::PrivateRuntimeDirTest {
protected:
  std::string busDir(const std::string &name = "bus") const {
    return runtimeDir_ + "/canalusb-sim/" + busDirectoryName(name);
  }
};

TEST_F(ProcessBusTest, FramesReachTheOtherMembersAtTheSameBitRateOnly) {
  Member sender("bus", "A");
  Member sameRate("bus", "B");
  Member otherRate("bus", "C", configureBlock(14, 5, 10)); // 250 kbit/s
  Member otherRateSender("bus", "D", configureBlock(14, 5, 10));

  sender.send({makeFrame(1), makeFrame(2, 0, 1), makeFrame(3, 8, 2)});
  const auto received = sameRate.receive(3);
  EXPECT_EQ(idsOf(received), (std::vector<uint32_t>{1, 2, 3}));
  for (size_t k = 0; k < received.size(); ++k) {
    const BusFrame sent =
        makeFrame(static_cast<uint32_t>(k + 1), k == 1 ? 0 : 8, static_cast<uint8_t>(k));
    // Flags, identifier, length and all eight data bytes as sent; the clock is the receiver's.
    EXPECT_EQ(std::memcmp(received[k].data(), sent.bytes, 14), 0) << k;
  }
  EXPECT_LE(frameTimestamp(received[0].data()), frameTimestamp(received[2].data()));

  // The 250 kbit/s members had the same datagrams queued before this one: had they kept
  // them, they would come first.
  otherRateSender.send({makeFrame(4)});
  EXPECT_EQ(idsOf(otherRate.receive(1)), std::vector<uint32_t>{4});
  // Nor does a frame come back to its sender.
  sameRate.send({makeFrame(5)});
  EXPECT_EQ(idsOf(sender.receive(1)), std::vector<uint32_t>{5});
}

TEST_F(ProcessBusTest, AFullReceiverCountsTheFramesItDrops) {
  Member sender("bus", "A");
  Member receiver("bus", "B");
  constexpr uint32_t EXTRA = 10;
  const uint32_t packets = (IN_FIFO_FRAMES + EXTRA) / MAX_FRAMES_PER_PACKET;
  for (uint32_t k = 0; k < packets; ++k) {
    sender.send({makeFrame(k), makeFrame(k), makeFrame(k)});
  }
  const uint32_t sent = packets * MAX_FRAMES_PER_PACKET;
  const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
  AdapterStatistics stats = receiver.statistics();
  while (stats.overruns < sent - IN_FIFO_FRAMES && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stats = receiver.statistics();
  }
  EXPECT_EQ(stats.overruns, sent - IN_FIFO_FRAMES);
  EXPECT_EQ(sender.statistics().transmitFrames, sent);
}

TEST_F(ProcessBusTest, AMemberRegistersWhileInUseOnly) {
  Member receiver("bus", "B");
  {
    Member sender("bus", "A");
    EXPECT_EQ(entriesOf(busDir()).size(), 2u);
    sender.bus->setInUse(false);
    EXPECT_EQ(entriesOf(busDir()).size(), 1u);
    sender.send({makeFrame(1)}); // reaches nobody: the sender has left
    sender.bus->setInUse(true);
    sender.send({makeFrame(2)});
    EXPECT_EQ(idsOf(receiver.receive(1)), std::vector<uint32_t>{2});
  }
  EXPECT_EQ(entriesOf(busDir()).size(), 1u);
}

TEST_F(ProcessBusTest, LeftoversAndStuckMembersDoNotStopTheBus) {
  Member sender("bus", "A");
  Member receiver("bus", "B");
  // A socket nobody listens on (its process died) and one nobody reads (its process hangs).
  auto bound = [&](const std::string &name) {
    const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = busDir() + "/" + name;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    return fd;
  };
  close(bound("1-0.sock"));
  const int stuck = bound("2-0.sock");

  constexpr uint32_t PACKETS = 100;
  std::thread sending([&] {
    for (uint32_t k = 0; k < PACKETS; ++k) {
      sender.send({makeFrame(k), makeFrame(k), makeFrame(k)});
    }
  });
  EXPECT_EQ(receiver.receive(PACKETS * 3).size(), PACKETS * 3);
  sending.join();
  close(stuck);
  const auto left = entriesOf(busDir());
  EXPECT_EQ(std::count(left.begin(), left.end(), "1-0.sock"), 0) << "the leftover is removed";
}

TEST_F(ProcessBusTest, BusNamesStayOneDirectoryInsideTheRendezvous) {
  for (const char *name : {"..", ".", "../escape", "a/b", "x y", "%2F", ""}) {
    const std::string dir = busDirectoryName(name);
    SCOPED_TRACE(name);
    EXPECT_EQ(dir.find('/'), std::string::npos);
    EXPECT_NE(dir, ".");
    EXPECT_NE(dir, "..");
  }
  EXPECT_NE(busDirectoryName("a/b"), busDirectoryName("a%2Fb"));

  Member sender("../escape", "A");
  Member receiver("../escape", "B");
  sender.send({makeFrame(7)});
  EXPECT_EQ(idsOf(receiver.receive(1)), std::vector<uint32_t>{7});
  EXPECT_EQ(entriesOf(busDir("../escape")).size(), 2u);
  EXPECT_EQ(entriesOf(runtimeDir_).size(), 1u) << "nothing beside canalusb-sim";
}

TEST_F(ProcessBusTest, ABusThatCannotBeJoinedStaysInTheProcess) {
  // A rendezvous directory that others may write to is not used.
  const std::string base = runtimeDir_ + "/canalusb-sim";
  ASSERT_EQ(mkdir(base.c_str(), 0777), 0);
  ASSERT_EQ(chmod(base.c_str(), 0777), 0);

  auto one = std::make_unique<SimAdapter>(makeAdapterConfig("A", 1), u"a");
  auto two = std::make_unique<SimAdapter>(makeAdapterConfig("B", 2), u"b");
  ProcessBus bus("bus", {one.get(), two.get()});
  one->attachBus(&bus);
  two->attachBus(&bus);
  bus.setInUse(true);
  EXPECT_TRUE(entriesOf(base).empty());
  for (SimAdapter *adapter : {one.get(), two.get()}) {
    adapter->withModel([](AdapterModel &model) { startModel(model); });
  }
  const BusFrame frame = makeFrame(9);
  ASSERT_EQ(one->write(frame.bytes, FRAME_BYTES).status, TransferStatus::Ok);
  std::atomic<uint64_t> token{1};
  uint8_t in[MAX_PACKET_BYTES];
  const TransferOutcome outcome = two->read(in, sizeof in, 5000, token, 1);
  ASSERT_EQ(outcome.status, TransferStatus::Ok);
  EXPECT_EQ(frameId(in), 9u);
  bus.setInUse(false);
}

} // namespace
} // namespace canalusb::sim
