/*
 * Sends frames that identify themselves through the driver from several threads and works out
 * afterwards what became of them. A sender packs its source, number and sequence into a frame and
 * counts it once the driver accepts it; a receiver turns the frame back into a tag and files it in
 * a list of its own. Senders also read the peer's atomic counters to limit what is in flight, so
 * the peer has to outlive them. The lists have no lock: stop both sides before checkDelivery
 * compares them.
 */
#include "sim_traffic.h"

#include <cstdio>
#include <cstring>

namespace canalusb::reliability {
namespace {

constexpr uint32_t BLOCKING_SEND_TIMEOUT_MS = 100;
constexpr uint32_t STANDARD_ID_BASE = 0x400;
constexpr uint32_t EXTENDED_ID_BASE = 0x1ABC0000;

// Source 3, sender 1 gives 0x1ABC0031 extended and 0x407 standard. The standard form keeps five
// bits of the source and leaves one for the sender, which stays within 11 bits; sources 32 apart
// share an identifier there, and only the data bytes tell them apart.
uint32_t tagId(const FrameTag &tag, bool extended) {
  return extended ? (EXTENDED_ID_BASE | uint32_t{tag.source} << 4 | tag.sender)
                  : (STANDARD_ID_BASE | (uint32_t{tag.source} & 0x1F) << 1 | tag.sender);
}

uint8_t checkByte(const uint8_t *data) {
  uint8_t sum = 0x3C;
  for (int i = 0; i < 7; ++i) {
    sum = static_cast<uint8_t>(sum ^ data[i]);
  }
  return sum;
}

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

} // namespace

double millisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

testing::CanalLibrary &simDriver() {
  static testing::CanalLibrary library(CANALUSB_SIM_LIBRARY);
  return library;
}

std::string adapterSerial(const char *prefix, int index) {
  char serial[16];
  const int digits = 8 - static_cast<int>(std::strlen(prefix));
  std::snprintf(serial, sizeof serial, "%s%0*d", prefix, digits, index);
  return serial;
}

std::string adapterList(const char *prefix, int count) {
  std::string list;
  for (int i = 0; i < count; ++i) {
    if (i != 0) {
      list += ',';
    }
    list.append(adapterSerial(prefix, i)).append(":").append(std::to_string(i));
  }
  return list;
}

std::string openString(const char *prefix, int index, int kbps) {
  return std::to_string(index) + ";" + adapterSerial(prefix, index) + ";" + std::to_string(kbps);
}

canalMsg taggedFrame(FrameTag tag) {
  canalMsg m;
  std::memset(&m, 0, sizeof m);
  const bool extended = (tag.seq & 1) != 0;
  m.flags = extended ? CANAL_IDFLAG_EXTENDED : 0;
  m.id = tagId(tag, extended);
  m.sizeData = 8;
  m.data[0] = static_cast<uint8_t>(tag.seq >> 24);
  m.data[1] = static_cast<uint8_t>(tag.seq >> 16);
  m.data[2] = static_cast<uint8_t>(tag.seq >> 8);
  m.data[3] = static_cast<uint8_t>(tag.seq);
  m.data[4] = tag.source;
  m.data[5] = tag.sender;
  m.data[6] = static_cast<uint8_t>(0xA5 ^ tag.seq);
  // Last, because it covers bytes 0 to 6. For source 3, sender 1, seq 0x102 they are 00 00 01 02
  // 03 01 A7, and the check byte is 9A.
  m.data[7] = checkByte(m.data);
  return m;
}

// Rebuilds the tag from the data, then checks that flags, identifier and both check values are
// what taggedFrame would have made of it; *tag is written only on success.
bool readTag(const canalMsg &frame, FrameTag *tag) {
  const uint8_t *d = frame.data;
  const FrameTag t{d[4], d[5],
                   uint32_t{d[0]} << 24 | uint32_t{d[1]} << 16 | uint32_t{d[2]} << 8 | d[3]};
  const bool extended = (t.seq & 1) != 0;
  if (frame.sizeData != 8 || d[7] != checkByte(d) || d[6] != static_cast<uint8_t>(0xA5 ^ t.seq) ||
      frame.flags != (extended ? CANAL_IDFLAG_EXTENDED : 0u) || frame.id != tagId(t, extended) ||
      frame.obid != 0) {
    return false;
  }
  *tag = t;
  return true;
}

// The handle is borrowed: the destructor ends the threads but does not close the channel.
TrafficChannel::TrafficChannel(canalHandle handle, uint8_t source, TrafficOptions options)
    : handle_(handle), source_(source), options_(options) {}

TrafficChannel::~TrafficChannel() {
  stopSending();
  stopReceiving();
}

void TrafficChannel::startSending(const TrafficChannel &peer) {
  sending_.store(true);
  for (int s = 0; s < SENDERS; ++s) {
    // Counted before the thread exists; one that ends at once could otherwise take the count below
    // zero.
    ++threadsRunning_;
    senders_.emplace_back([this, s, &peer] { sendLoop(s, peer); });
  }
}

void TrafficChannel::startReceiving() {
  receiving_.store(true);
  for (int r = 0; r < RECEIVERS; ++r) {
    ++threadsRunning_;
    receivers_.emplace_back([this, r] { receiveLoop(r); });
  }
}

void TrafficChannel::stopSending() {
  sending_.store(false);
  for (auto &t : senders_) {
    t.join();
  }
  senders_.clear();
}

// Receivers that wait without limit see the flag only after their channel wakes them (a
// frame, a lost adapter, a close).
void TrafficChannel::stopReceiving() {
  receiving_.store(false);
  for (auto &t : receivers_) {
    t.join();
  }
  receivers_.clear();
}

uint64_t TrafficChannel::sentTotal() const {
  uint64_t total = 0;
  for (const auto &n : sent_) {
    total += n.load();
  }
  return total;
}

Clock::time_point TrafficChannel::lastThreadEnd() const {
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(lastEndNs_.load())));
}

bool TrafficChannel::allThreadsEnded() const {
  return threadsRunning_.load() == 0;
}

// Code and time are stored before the count goes down, so a caller that sees allThreadsEnded also
// sees the final values.
void TrafficChannel::noteEnd(std::atomic<int32_t> &end, int32_t code) {
  end.store(code);
  const int64_t now = nowNs();
  int64_t latest = lastEndNs_.load();
  // Keeps the latest end: a failed exchange reloads latest, and a thread at 100 that finds 120
  // stored leaves it.
  while (latest < now && !lastEndNs_.compare_exchange_weak(latest, now)) {
  }
  --threadsRunning_;
}

void TrafficChannel::sendLoop(int sender, const TrafficChannel &peer) {
  auto &lib = simDriver();
  uint32_t seq = 0;
  const auto start = Clock::now();
  while (sending_.load()) {
    if (options_.framesPerSecondPerSender != 0 &&
        seq >= std::chrono::duration<double>(Clock::now() - start).count() *
                   options_.framesPerSecondPerSender) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    // Signed: the peer can count a frame before this side has counted it as sent.
    const auto inFlight =
        static_cast<int64_t>(sentTotal()) - static_cast<int64_t>(peer.receivedFrom(source_));
    // With a window of 2048, 3000 sent and 952 received make the sender wait. The peer counts only
    // intact tagged frames here, so a lost or damaged one takes up its place in the window for
    // good.
    if (options_.window != 0 && inFlight >= static_cast<int64_t>(options_.window)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    const canalMsg m = taggedFrame({source_, static_cast<uint8_t>(sender), seq});
    int32_t result = (seq % 2 == 0) ? lib.send(handle_, &m)
                                    : lib.blockingSend(handle_, &m, BLOCKING_SEND_TIMEOUT_MS);
    // Retries the same frame, so a full queue never skips a sequence number. A stop request ends
    // the retries, and a frame not accepted by then stays uncounted.
    while ((result == CANAL_ERROR_FIFO_FULL || result == CANAL_ERROR_TIMEOUT) && sending_.load()) {
      queueFull_ += result == CANAL_ERROR_FIFO_FULL;
      result = lib.blockingSend(handle_, &m, BLOCKING_SEND_TIMEOUT_MS);
    }
    if (result == CANAL_ERROR_SUCCESS) {
      // Advances only on success, so a count of n means that seq 0 to n-1 were accepted.
      sent_[sender].store(++seq);
    } else if (result != CANAL_ERROR_FIFO_FULL && result != CANAL_ERROR_TIMEOUT) {
      noteEnd(senderEnd_[sender], result);
      return;
    }
  }
  // Being told to stop is recorded as success; the code stored above is the driver's answer that
  // ended the thread.
  noteEnd(senderEnd_[sender], CANAL_ERROR_SUCCESS);
}

void TrafficChannel::receiveLoop(int receiver) {
  auto &lib = simDriver();
  while (receiving_.load()) {
    canalMsg m;
    int32_t result = lib.receive(handle_, &m);
    if (result == CANAL_ERROR_FIFO_EMPTY) {
      result = lib.blockingReceive(handle_, &m, options_.receiveTimeoutMs);
    }
    if (result == CANAL_ERROR_SUCCESS) {
      FrameTag tag;
      if (readTag(m, &tag)) {
        received_[receiver].push_back(tag);
        ++receivedBySource_[tag.source];
      } else {
        ++damaged_;
      }
      // Includes damaged frames, so waiting for this total to reach the number sent does not hang
      // on one that arrived broken.
      ++receivedTotal_;
    } else if (result != CANAL_ERROR_FIFO_EMPTY && result != CANAL_ERROR_TIMEOUT) {
      noteEnd(receiverEnd_[receiver], result);
      return;
    }
  }
  noteEnd(receiverEnd_[receiver], CANAL_ERROR_SUCCESS);
}

Delivery checkDelivery(uint8_t source, const std::vector<uint64_t> &sentPerSender,
                       const TrafficChannel &to) {
  Delivery d;
  std::vector<std::vector<uint8_t>> seen;
  for (uint64_t n : sentPerSender) {
    seen.emplace_back(n, 0);
  }
  for (int r = 0; r < TrafficChannel::RECEIVERS; ++r) {
    // Afresh for each receiver: the receivers share the stream, so order means something only
    // within one list. -1 lets seq 0 pass.
    std::vector<int64_t> last(seen.size(), -1);
    for (const FrameTag &tag : to.received(r)) {
      if (tag.source != source) {
        ++d.foreign;
        continue;
      }
      if (tag.sender >= seen.size() || tag.seq >= seen[tag.sender].size()) {
        ++d.unknown;
        continue;
      }
      uint8_t &mark = seen[tag.sender][tag.seq];
      // The mark is 0 the first time and 1 after that, so a frame received three times adds two
      // duplicates.
      d.duplicates += mark;
      mark = 1;
      // A repeat within one list counts here as well, because of the <=.
      d.outOfOrder += static_cast<int64_t>(tag.seq) <= last[tag.sender];
      last[tag.sender] = tag.seq;
    }
  }
  for (const auto &marks : seen) {
    // Marks 1 0 0 1 0 give delivered 2, lost 3, gaps 2: the loss at the tail has no later frame
    // behind it and is no gap.
    uint64_t missing = 0;
    for (uint8_t mark : marks) {
      if (mark != 0) {
        ++d.delivered;
        d.gaps += missing;
        missing = 0;
      } else {
        ++d.lost;
        ++missing;
      }
    }
  }
  return d;
}

Delivery checkDelivery(const TrafficChannel &from, const TrafficChannel &to) {
  std::vector<uint64_t> sent;
  for (int s = 0; s < TrafficChannel::SENDERS; ++s) {
    sent.push_back(from.sent(s));
  }
  return checkDelivery(from.source(), sent, to);
}

std::vector<uint8_t> bulkPacket(const std::vector<canalMsg> &frames) {
  std::vector<uint8_t> packet;
  for (const canalMsg &m : frames) {
    const uint8_t bytes[18] = {static_cast<uint8_t>(m.flags & 3),
                               static_cast<uint8_t>(m.id >> 24),
                               static_cast<uint8_t>(m.id >> 16),
                               static_cast<uint8_t>(m.id >> 8),
                               static_cast<uint8_t>(m.id),
                               m.sizeData,
                               m.data[0],
                               m.data[1],
                               m.data[2],
                               m.data[3],
                               m.data[4],
                               m.data[5],
                               m.data[6],
                               m.data[7],
                               static_cast<uint8_t>(m.timestamp >> 24),
                               static_cast<uint8_t>(m.timestamp >> 16),
                               static_cast<uint8_t>(m.timestamp >> 8),
                               static_cast<uint8_t>(m.timestamp)};
    packet.insert(packet.end(), bytes, bytes + sizeof bytes);
  }
  return packet;
}

int injectPacket(const std::string &serial, const std::vector<uint8_t> &packet) {
  constexpr int FIFO_FULL = -2;
  for (;;) {
    const int result =
        simDriver().simInject(serial.c_str(), packet.data(), static_cast<unsigned>(packet.size()));
    if (result != FIFO_FULL) {
      return result;
    }
    std::this_thread::yield();
  }
}

int drainInFifo(const std::string &serial) {
  // The simulated adapter's IN FIFO holds 65536 slots; an empty packet takes one.
  constexpr int IN_FIFO_SLOTS = 65536;
  const std::vector<uint8_t> empty;
  // One round more than there are slots: the 65537th packet fits only after the first empty one
  // has left, and by then everything queued ahead of that one has left too.
  for (int i = 0; i <= IN_FIFO_SLOTS; ++i) {
    if (const int result = injectPacket(serial, empty); result != 0) {
      return result;
    }
  }
  return 0;
}

} // namespace canalusb::reliability
