// Measures canaltool bridge under a saturated bus, in the test guest: frames paced at a
// given rate go from a peer adapter through the bridge to its SocketCAN interface, then the
// other way, each carrying a sequence number, so that every loss and reordering shows. The
// CPU time the bridge process spends per frame is read from /proc beside this process's own
// (the driver moving the peer's frames).
//
//   bridge_rate_probe PEER_OPEN_STRING IFACE BRIDGE_PID RATE[,RATE...] SECONDS
//
// One line per direction and rate on stdout (a missed goal is a figure, not a failure):
//   BRIDGE-BENCH <direction> goal_rate=F sent=N received=N lost=N reordered=N seconds=S
//                rate=F bridge_us_per_frame=F peer_us_per_frame=F
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "canalusb/canal.h"

namespace {

using Clock = std::chrono::steady_clock;

// The bridge's CPU seconds so far (utime + stime of /proc/PID/stat).
double processCpuSeconds(long pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const size_t end = text.rfind(')'); // the command name may hold spaces
  if (end == std::string::npos) {
    return -1;
  }
  std::istringstream fields(text.substr(end + 2));
  std::string field;
  unsigned long long ticks = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14 || index == 15) {
      ticks += std::stoull(field);
    }
    if (index == 15) {
      break;
    }
  }
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double ownCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval &t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

int openSocket(const char *iface) {
  const int fd = socket(PF_CAN, SOCK_RAW, CAN_RAW);
  sockaddr_can address{};
  address.can_family = AF_CAN;
  address.can_ifindex = static_cast<int>(if_nametoindex(iface));
  if (fd < 0 || address.can_ifindex == 0 ||
      bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    std::perror("CAN socket");
    std::exit(1);
  }
  int buffer = 8 << 20; // about a second of frames: the reader never drops (root: forced)
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  }
  return fd;
}

// What the receiving side saw of a numbered stream.
struct Tally {
  std::atomic<uint32_t> received{0};
  uint32_t expected = 0;
  uint32_t lost = 0;
  uint32_t reordered = 0;
  Clock::time_point last; // the latest arrival

  void take(uint32_t sequence) {
    if (sequence > expected) {
      lost += sequence - expected;
    } else if (sequence < expected) {
      ++reordered;
    }
    expected = sequence + 1;
    last = Clock::now();
    received.fetch_add(1, std::memory_order_release);
  }
};

// Frame k of a stream: id k & 7FF, eight bytes starting with k.
canalMsg numberedMessage(uint32_t k) {
  canalMsg message{};
  message.id = k & CAN_SFF_MASK;
  message.sizeData = CAN_MAX_DLEN;
  std::memcpy(message.data, &k, sizeof k);
  return message;
}

can_frame numberedFrame(uint32_t k) {
  can_frame frame{};
  frame.can_id = k & CAN_SFF_MASK;
  frame.len = CAN_MAX_DLEN;
  std::memcpy(frame.data, &k, sizeof k);
  return frame;
}

uint32_t sequenceOf(const uint8_t *data) {
  uint32_t sequence = 0;
  std::memcpy(&sequence, data, sizeof sequence);
  return sequence;
}

// Paces count sends at rate per second; send returns false to retry the same frame.
void paced(uint32_t count, double rate, const std::function<bool(uint32_t)> &send) {
  const auto start = Clock::now();
  const auto period = std::chrono::duration<double>(1.0 / rate);
  for (uint32_t k = 0; k < count;) {
    const auto due = start + std::chrono::duration_cast<Clock::duration>(period * k);
    if (Clock::now() < due) {
      std::this_thread::sleep_until(due);
    }
    if (send(k)) {
      ++k;
    }
  }
}

void waitForAll(const Tally &tally, uint32_t count) {
  uint32_t last = 0;
  auto progress = Clock::now();
  while (tally.received.load(std::memory_order_acquire) < count &&
         Clock::now() - progress < std::chrono::seconds(3)) {
    const uint32_t now = tally.received.load(std::memory_order_acquire);
    if (now != last) {
      last = now;
      progress = Clock::now();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// One direction at one rate: the sender paced on this thread, the receiver on another.
struct Direction {
  const char *name;
  std::function<bool(uint32_t)> send;          // false: try the same frame again
  std::function<bool(uint32_t &)> receiveNext; // a frame's sequence, or false after a wait
};

void measure(const Direction &direction, long bridgePid, double rate, uint32_t count) {
  Tally tally;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    uint32_t sequence = 0;
    while (!done && tally.received < count) {
      if (direction.receiveNext(sequence)) {
        tally.take(sequence);
      }
    }
  });
  const double bridgeBefore = processCpuSeconds(bridgePid), peerBefore = ownCpuSeconds();
  const auto start = Clock::now();
  paced(count, rate, direction.send);
  waitForAll(tally, count);
  const double bridgeCpu = processCpuSeconds(bridgePid) - bridgeBefore;
  const double peerCpu = ownCpuSeconds() - peerBefore;
  done = true;
  reader.join();
  const uint32_t received = tally.received.load();
  const double seconds = std::chrono::duration<double>(tally.last - start).count();
  std::printf("BRIDGE-BENCH %s goal_rate=%.0f sent=%u received=%u lost=%u reordered=%u "
              "seconds=%.2f rate=%.0f bridge_us_per_frame=%.1f peer_us_per_frame=%.1f\n",
              direction.name, rate, count, received, count - received, tally.reordered, seconds,
              received == 0 ? 0.0 : received / seconds, bridgeCpu * 1e6 / received,
              peerCpu * 1e6 / received);
  std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s PEER_OPEN_STRING IFACE BRIDGE_PID RATE[,RATE...] SECONDS\n",
                 argv[0]);
    return 2;
  }
  const long bridgePid = std::atol(argv[3]);
  const double seconds = std::atof(argv[5]);
  const int fd = openSocket(argv[2]);
  const canalHandle peer = CanalOpen(argv[1], 0);
  if (peer <= 0) {
    std::fprintf(stderr, "CanalOpen(%s) failed\n", argv[1]);
    return 1;
  }
  const Direction toInterface{"adapter-to-interface",
                              [&](uint32_t k) {
                                const canalMsg message = numberedMessage(k);
                                return CanalSend(peer, &message) == CANAL_ERROR_SUCCESS;
                              },
                              [&](uint32_t &sequence) {
                                can_frame frame{};
                                pollfd waiter{fd, POLLIN, 0};
                                if (poll(&waiter, 1, 100) != 1 ||
                                    read(fd, &frame, sizeof frame) != sizeof frame) {
                                  return false;
                                }
                                sequence = sequenceOf(frame.data);
                                return true;
                              }};
  const Direction toAdapter{"interface-to-adapter",
                            [&](uint32_t k) {
                              const can_frame frame = numberedFrame(k);
                              return write(fd, &frame, sizeof frame) == sizeof frame;
                            },
                            [&](uint32_t &sequence) {
                              canalMsg message{};
                              if (CanalBlockingReceive(peer, &message, 100) !=
                                  CANAL_ERROR_SUCCESS) {
                                return false;
                              }
                              sequence = sequenceOf(message.data);
                              return true;
                            }};
  std::istringstream rates(argv[4]);
  for (std::string text; std::getline(rates, text, ',');) {
    const double rate = std::atof(text.c_str());
    const auto count = static_cast<uint32_t>(rate * seconds);
    measure(toInterface, bridgePid, rate, count);
    measure(toAdapter, bridgePid, rate, count);
  }
  CanalClose(peer);
  close(fd);
  return 0;
}
