// The datagrams of a paced bus shared by processes: what goes out comes back whole, anything
// else is refused, and the two formats of shared buses never read as each other.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "backends/sim/bus_datagram.h"
#include "backends/sim/paced_datagram.h"
#include "model_helpers.h"

namespace canalusb::sim {
namespace {

// Checks the three kinds of datagram on a paced bus: a frame with its start and end times, the
// list of bit keys a member listens at, and a withdrawal. Valid ones are encoded, decoded and
// compared, then spoilt copies must be refused. The two helpers supply the samples, and the bytes
// within each time differ so that a swapped byte order would show.
std::vector<uint8_t> frameDatagram() {
  std::vector<uint8_t> out(MAX_PACED_DATAGRAM_BYTES);
  out.resize(encodePacedFrame(0xA1B2C3D4, 100, testing::makeFrame(0x1ABCDEF, 8, 1),
                              0x0102030405060708ull, 0x0102030405060A08ull, out.data()));
  return out;
}

std::vector<uint8_t> listenersDatagram(uint32_t count) {
  // Two more keys than a datagram can hold, so that a count of 18 stays inside the array; the keys
  // not listed are 0.
  const uint32_t keys[PACED_LISTENER_KEYS + 2] = {50, 100, 400, 5000};
  std::vector<uint8_t> out(MAX_PACED_DATAGRAM_BYTES);
  out.resize(encodePacedListeners(77, keys, count, out.data()));
  return out;
}

TEST(PacedDatagram, CarriesAFrameWithItsTimesTheBitRatesListenedAtAndWithdrawals) {
  const std::vector<uint8_t> bytes = frameDatagram();
  ASSERT_EQ(bytes.size(), PACED_FRAME_DATAGRAM_BYTES);
  PacedDatagram frame;
  ASSERT_TRUE(decodePacedDatagram(bytes.data(), static_cast<uint32_t>(bytes.size()), &frame));
  EXPECT_EQ(frame.kind, PacedDatagram::Kind::Frame);
  EXPECT_EQ(frame.memberId, 0xA1B2C3D4u);
  EXPECT_EQ(frame.bitKey, 100u);
  EXPECT_EQ(frame.startNs, 0x0102030405060708ull);
  EXPECT_EQ(frame.endNs, 0x0102030405060A08ull);
  const BusFrame sent = testing::makeFrame(0x1ABCDEF, 8, 1);
  EXPECT_EQ(std::memcmp(frame.frame.bytes, sent.bytes, FRAME_BYTES), 0);

  // Covers an empty list, which is well formed, a partly filled one, and 18 keys, of which the
  // encoder keeps 16.
  for (uint32_t count : {0u, 4u, PACED_LISTENER_KEYS + 2}) {
    const std::vector<uint8_t> listeners = listenersDatagram(count);
    PacedDatagram decoded;
    ASSERT_TRUE(
        decodePacedDatagram(listeners.data(), static_cast<uint32_t>(listeners.size()), &decoded));
    EXPECT_EQ(decoded.kind, PacedDatagram::Kind::Listeners);
    EXPECT_EQ(decoded.memberId, 77u);
    EXPECT_EQ(decoded.keyCount, std::min(count, PACED_LISTENER_KEYS)) << "cut to 16";
    if (count == 4) {
      EXPECT_EQ(decoded.keys[3], 5000u);
    }
  }

  std::vector<uint8_t> withdrawal(MAX_PACED_DATAGRAM_BYTES);
  withdrawal.resize(encodePacedWithdrawal(9, 0x1122334455667788ull, withdrawal.data()));
  PacedDatagram decoded;
  ASSERT_TRUE(
      decodePacedDatagram(withdrawal.data(), static_cast<uint32_t>(withdrawal.size()), &decoded));
  EXPECT_EQ(decoded.kind, PacedDatagram::Kind::Withdrawal);
  EXPECT_EQ(decoded.memberId, 9u);
  EXPECT_EQ(decoded.startNs, 0x1122334455667788ull);
  // The length must match exactly: even one trailing zero byte makes the datagram invalid.
  withdrawal.push_back(0);
  EXPECT_FALSE(
      decodePacedDatagram(withdrawal.data(), static_cast<uint32_t>(withdrawal.size()), &decoded))
      << "one byte too long";
}

TEST(PacedDatagram, RefusesWhatIsNotAWellFormedDatagram) {
  struct Case {
    const char *what;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases;
  // Takes the bytes by value and returns the altered copy, so the samples stay intact and calls
  // can be nested to change several bytes.
  auto changed = [](std::vector<uint8_t> bytes, size_t at, uint8_t value) {
    bytes[at] = value;
    return bytes;
  };
  const std::vector<uint8_t> frame = frameDatagram();
  const std::vector<uint8_t> listeners = listenersDatagram(4);
  cases.push_back({"empty", {}});
  cases.push_back({"version 1", changed(frame, 3, 1)});
  cases.push_back({"another magic", changed(frame, 0, 'X')});
  cases.push_back({"unknown kind", changed(frame, 4, 4)});
  // Kind 3 is a withdrawal, but the bytes still have a frame's length, so the length is checked
  // against the kind.
  cases.push_back({"a frame's length as a withdrawal", changed(frame, 4, 3)});
  cases.push_back({"frame one byte short", {frame.begin(), frame.end() - 1}});
  // The bit key fills bytes 8 to 11, and its four bytes are cleared to make it 0.
  cases.push_back(
      {"bit key 0", changed(changed(changed(changed(frame, 8, 0), 9, 0), 10, 0), 11, 0)});
  // Byte 16 is the highest byte of the start time. Changing 0x01 to 0xFF puts the start far beyond
  // the end, which still begins with 0x01.
  cases.push_back({"ends before it starts", changed(frame, 16, 0xFF)});
  cases.push_back({"listeners one byte short", {listeners.begin(), listeners.end() - 1}});
  // Byte 12 holds the number of keys: 5 claims one more than the four carried, and 17 exceeds the
  // limit of 16.
  cases.push_back({"more listeners than sent", changed(listeners, 12, 5)});
  cases.push_back({"17 listeners", changed(listeners, 12, 17)});
  for (const Case &c : cases) {
    PacedDatagram decoded;
    EXPECT_FALSE(
        decodePacedDatagram(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), &decoded))
        << c.what;
  }
  // Nor is a paced datagram a datagram of the unpaced bus.
  uint32_t bitKey = 0;
  uint32_t count = 0;
  BusFrame frames[MAX_FRAMES_PER_PACKET];
  EXPECT_FALSE(decodeBusDatagram(frame.data(), static_cast<uint32_t>(frame.size()), &bitKey, frames,
                                 &count));
}

} // namespace
} // namespace canalusb::sim
