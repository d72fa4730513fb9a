/*
 * Connects a TimedBus with its peers in other processes. Outgoing events are encoded into a stack
 * buffer and broadcast over a BusSession; datagrams the session receives are decoded and become
 * calls on the bus. Until join has supplied the bus, received drops whatever arrives.
 */
#include "backends/sim/paced_link.h"

#include <atomic>

#include "backends/sim/bus_session.h"
#include "backends/sim/paced_datagram.h"

namespace canalusb::sim {
namespace {

uint64_t toNanoseconds(BusClock::time_point when) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count());
}

// Where the clock's tick is a whole number of nanoseconds, this gives back the very time point
// toNanoseconds was given, so equal starts stay equal after the trip.
BusClock::time_point fromNanoseconds(uint64_t ns) {
  return BusClock::time_point(std::chrono::duration_cast<BusClock::duration>(
      std::chrono::nanoseconds(static_cast<int64_t>(ns))));
}

class ProcessPacedLink final : public PacedLink {
public:
  explicit ProcessPacedLink(const std::string &name)
      : session_(name, [this](const uint8_t *bytes, uint32_t length) { received(bytes, length); }) {
  }

  void join(TimedBus &bus) override {
    // Stored before the session joins, so that a datagram arriving as soon as the session receives
    // already finds its bus.
    bus_.store(&bus);
    session_.join();
  }
  void leave() override { session_.leave(); }

  void sendFrame(uint32_t memberId, uint32_t bitKey, const BusFrame &frame,
                 BusClock::time_point start, BusClock::time_point end) override {
    uint8_t datagram[MAX_PACED_DATAGRAM_BYTES];
    const uint32_t length = encodePacedFrame(memberId, bitKey, frame, toNanoseconds(start),
                                             toNanoseconds(end), datagram);
    session_.broadcast(datagram, length);
  }

  void sendListeners(uint32_t memberId, const uint32_t *bitKeys, uint32_t count) override {
    uint8_t datagram[MAX_PACED_DATAGRAM_BYTES];
    const uint32_t length = encodePacedListeners(memberId, bitKeys, count, datagram);
    session_.broadcast(datagram, length);
  }

  void sendWithdrawal(uint32_t memberId, BusClock::time_point start) override {
    uint8_t datagram[MAX_PACED_DATAGRAM_BYTES];
    const uint32_t length = encodePacedWithdrawal(memberId, toNanoseconds(start), datagram);
    session_.broadcast(datagram, length);
  }

private:
  void received(const uint8_t *bytes, uint32_t length) {
    PacedDatagram datagram;
    TimedBus *bus = bus_.load();
    // A malformed datagram is dropped silently; the bus sees only what the decoder accepted.
    if (bus == nullptr || !decodePacedDatagram(bytes, length, &datagram)) {
      return;
    }
    if (datagram.kind == PacedDatagram::Kind::Frame) {
      bus->remoteFrame(datagram.memberId, datagram.bitKey, datagram.frame,
                       fromNanoseconds(datagram.startNs), fromNanoseconds(datagram.endNs));
    } else if (datagram.kind == PacedDatagram::Kind::Listeners) {
      bus->remoteListeners(datagram.memberId, datagram.keys, datagram.keyCount);
    } else {
      // Withdrawal is the one kind left here. It carries no frame: the member id and the start
      // time say which one is meant.
      bus->remoteWithdrawal(datagram.memberId, fromNanoseconds(datagram.startNs));
    }
  }

  // Atomic because join writes it while the session's thread may be reading it in received.
  std::atomic<TimedBus *> bus_{nullptr};
  BusSession session_; // last: it leaves, ending its thread, before the rest goes
};

} // namespace

std::unique_ptr<PacedLink> makeProcessPacedLink(const std::string &name) {
  return std::make_unique<ProcessPacedLink>(name);
}

} // namespace canalusb::sim
