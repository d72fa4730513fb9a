// Each channel operation's gate: its tests in order, each with its own result.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "channel/channel.h"

namespace canalusb {
namespace {

// Three stages of a channel's life, which enter translates into flags. AdapterGone is a channel
// that was opened and then lost its device, so it still counts as open.
enum class State { Constructed, OpenAlive, AdapterGone };

// One row of a gate's table: the channel state, whether the argument is bad, and the result that
// must come back. The argument flag usually means a null pointer, but the size test of getVendor
// reads it as a size of 0.
struct GateCase {
  const char *name;
  State state;
  bool nullArgument;
  int32_t expected;
};

// Runs one operation with a valid or a null argument and returns its result.
using Operation = std::function<int32_t(Channel &, bool nullArgument)>;

// Sets the flags directly instead of calling open, so no adapter is needed. Constructed leaves all
// four false, OpenAlive sets all four, and AdapterGone keeps isOpen alone.
void enter(Channel &channel, State state) {
  channel.isOpen = state != State::Constructed;
  channel.deviceAlive = state == State::OpenAlive;
  channel.rxRun = state == State::OpenAlive;
  channel.txRun = state == State::OpenAlive;
}

// Calls a query through its member pointer so that six queries can share one check. The value is
// filled with a pattern beforehand, and since the expected results are all failures, it must come
// back unchanged.
int32_t valueQuery(Channel &c, int32_t (Channel::*op)(uint32_t *), bool null) {
  uint32_t value = 0xA5A5A5A5u;
  const int32_t result = (c.*op)(null ? nullptr : &value);
  EXPECT_EQ(value, 0xA5A5A5A5u) << "a failed query leaves the caller's value untouched";
  return result;
}

// Ties one operation to its rows. Operations with the same order of tests share a list of rows, so
// a change to a shared list alters what is expected of each of them.
struct OperationGates {
  const char *operation;
  Operation run;
  std::vector<GateCase> cases;
};

// With no adapter behind the channel every request fails, so a call that passes its
// gate answers 37 (communication failure).
std::vector<OperationGates> allGates() {
  std::vector<OperationGates> gates;
  const std::pair<const char *, int32_t (Channel::*)(uint32_t *)> queries[] = {
      {"getBootloaderVersion", &Channel::getBootloaderVersion},
      {"getDeviceId", &Channel::getDeviceId},
      {"getFirmwareVersion", &Channel::getFirmwareVersion},
      {"getHardwareVersion", &Channel::getHardwareVersion},
      {"getSerialNumber", &Channel::getSerialNumber},
      {"getVidPid", &Channel::getVidPid}};
  // The order is pointer (34), open (33), adapter (13), then the request itself (37). Rows that
  // break two conditions at once prove it: a null pointer on an unopened channel gives 34 and not
  // 33, and a null pointer with the adapter gone gives 34 and not 13.
  const std::vector<GateCase> pointerFirst = {{"null before state", State::Constructed, true, 34},
                                              {"not open", State::Constructed, false, 33},
                                              {"adapter gone", State::AdapterGone, false, 13},
                                              {"null while gone", State::AdapterGone, true, 34},
                                              {"request fails", State::OpenAlive, false, 37}};
  for (const auto &[name, op] : queries) {
    // The init-capture copies the member pointer into the lambda. A structured binding cannot be
    // captured by name before C++20, and a reference into queries would dangle once allGates
    // returns.
    gates.push_back(
        {name, [op = op](Channel &c, bool null) { return valueQuery(c, op, null); }, pointerFirst});
  }
  gates.push_back({"getStatus",
                   [](Channel &c, bool null) {
                     canalStatus status{};
                     return c.getStatus(null ? nullptr : &status);
                   },
                   pointerFirst});
  // Here the state is tested before the pointer, the reverse of getStatus: a null pointer gives 33
  // or 13 while the channel is unusable, and 34 only once it is open and alive.
  gates.push_back({"getStatistics",
                   [](Channel &c, bool null) {
                     canalStatistics stats{};
                     return c.getStatistics(null ? nullptr : &stats);
                   },
                   {{"not open, null", State::Constructed, true, 33},
                    {"not open", State::Constructed, false, 33},
                    {"gone, null", State::AdapterGone, true, 13},
                    {"open, null", State::OpenAlive, true, 34},
                    {"request fails", State::OpenAlive, false, 37}}});
  gates.push_back({"getVendor (null buffer)",
                   [](Channel &c, bool null) {
                     char buffer[32] = "untouched";
                     return c.getVendor(sizeof buffer, null ? nullptr : buffer);
                   },
                   pointerFirst});
  // A buffer size of 0 is refused at the same point, and with the same 34, as a null buffer.
  gates.push_back({"getVendor (size 0)",
                   [](Channel &c, bool zero) {
                     char buffer[32] = "untouched";
                     return c.getVendor(zero ? 0 : sizeof buffer, buffer);
                   },
                   pointerFirst});
  // With no argument to refuse, the order is open, adapter, request.
  const std::vector<GateCase> stateOnly = {{"not open", State::Constructed, false, 33},
                                           {"adapter gone", State::AdapterGone, false, 13},
                                           {"request fails", State::OpenAlive, false, 37}};
  gates.push_back(
      {"interfaceStart", [](Channel &c, bool) { return c.interfaceStart(); }, stateOnly});
  gates.push_back({"interfaceStop", [](Channel &c, bool) { return c.interfaceStop(); }, stateOnly});
  // The typed filters do not tell a lost adapter from a channel that was never opened: both give
  // 33, where interfaceStart answers 13 for the lost adapter.
  const std::vector<GateCase> typedFilter = {{"not open", State::Constructed, false, 33},
                                             {"adapter gone", State::AdapterGone, false, 33},
                                             {"request fails", State::OpenAlive, false, 37}};
  gates.push_back({"setFilter11bit",
                   [](Channel &c, bool) { return c.setFilter11bit(0, 0x7FF, 0x123); },
                   typedFilter});
  gates.push_back({"setFilter29bit",
                   [](Channel &c, bool) { return c.setFilter29bit(2, 0x1FFFFFFF, 0x7FF); },
                   typedFilter});
  // These two answer 0 or 1 instead of an error code. An open channel gives 1 although no request
  // can succeed here, so the result does not depend on reaching the adapter.
  const std::vector<GateCase> plainFilter = {{"not open", State::Constructed, false, 0},
                                             {"adapter gone", State::AdapterGone, false, 0},
                                             {"open", State::OpenAlive, false, 1}};
  gates.push_back(
      {"setFilter", [](Channel &c, bool) { return int32_t{c.setFilter(0xFFFF)}; }, plainFilter});
  gates.push_back({"setMask", [](Channel &c, bool) { return int32_t{c.setMask(0)}; }, plainFilter});
  // Holds just the rows that sending and receiving share. What an open channel answers differs
  // between them, so the receive operations add their own row below.
  const std::vector<GateCase> queueGate = {{"null before state", State::Constructed, true, 34},
                                           {"not open", State::Constructed, false, 33},
                                           {"adapter gone", State::AdapterGone, false, 13}};
  gates.push_back({"send",
                   [](Channel &c, bool null) {
                     canalMsg m{};
                     return c.send(null ? nullptr : &m);
                   },
                   queueGate});
  gates.push_back({"blockingSend",
                   [](Channel &c, bool null) {
                     canalMsg m{};
                     return c.blockingSend(null ? nullptr : &m, 0);
                   },
                   queueGate});
  // Works on a copy, since queueGate is used again for blockingReceive.
  auto receiveGate = queueGate;
  receiveGate.push_back({"empty queue", State::OpenAlive, false, 8});
  gates.push_back({"receive",
                   [](Channel &c, bool null) {
                     canalMsg m{};
                     return c.receive(null ? nullptr : &m);
                   },
                   receiveGate});
  auto blockingReceiveGate = queueGate;
  // A wait of 0 on an empty queue gives 32, where the plain receive gives 8.
  blockingReceiveGate.push_back({"empty queue, no wait", State::OpenAlive, false, 32});
  gates.push_back({"blockingReceive",
                   [](Channel &c, bool null) {
                     canalMsg m{};
                     return c.blockingReceive(null ? nullptr : &m, 0);
                   },
                   blockingReceiveGate});
  // The result is a count and not a code, so these rows alone cannot tell a closed gate from an
  // empty queue; a separate test below does that with a message queued.
  gates.push_back({"dataAvailable",
                   [](Channel &c, bool) { return static_cast<int32_t>(c.dataAvailable()); },
                   {{"not open", State::Constructed, false, 0},
                    {"adapter gone", State::AdapterGone, false, 0},
                    {"open, empty", State::OpenAlive, false, 0}}});
  return gates;
}

TEST(GatesTest, EveryOperationTestsInOrder) {
  for (const OperationGates &gate : allGates()) {
    for (const GateCase &c : gate.cases) {
      // A new channel for each row keeps flags and queue contents from carrying over into the next
      // one.
      Channel channel(defaultUsbPlatform());
      enter(channel, c.state);
      EXPECT_EQ(gate.run(channel, c.nullArgument), c.expected) << gate.operation << ": " << c.name;
    }
  }
}

TEST(GatesTest, ReceiveReportsAnEmptyQueueBeforeAStoppedWorker) {
  Channel channel(defaultUsbPlatform());
  enter(channel, State::OpenAlive);
  // Stops the receive worker alone: the channel stays open and its device alive, so the two
  // results below differ only in how each call treats the stopped worker.
  channel.rxRun = false;
  canalMsg m{};
  EXPECT_EQ(channel.receive(&m), 8);
  // The blocking call looks at the worker first and gives 13; with the worker running, the same
  // empty queue gives 32.
  EXPECT_EQ(channel.blockingReceive(&m, 0), 13);
}

TEST(GatesTest, DataAvailableIsZeroWhenTheAdapterIsGoneEvenWithMessagesQueued) {
  Channel channel(defaultUsbPlatform());
  enter(channel, State::OpenAlive);
  const canalMsg m{};
  // Puts a message straight into the queue, as no worker is there to deliver one. The count of 1
  // must be confirmed first, or the later 0 would prove nothing.
  ASSERT_EQ(channel.rxQueue.appendReceived(&m, 1), 1u);
  EXPECT_EQ(channel.dataAvailable(), 1u);
  // Only the flag changes and the message stays queued, so the 0 comes from the gate and not from
  // an empty queue.
  channel.deviceAlive = false;
  EXPECT_EQ(channel.dataAvailable(), 0u);
}

TEST(GatesTest, VendorStringIsEmptyOnAChannelThatIsNotOpen) {
  Channel channel(defaultUsbPlatform());
  char buffer[VENDOR_STRING_BYTES];
  // The buffer starts without a terminator, so the empty string can only come from getVendorString
  // writing one at the front.
  std::memset(buffer, 'x', sizeof buffer);
  channel.getVendorString(buffer);
  EXPECT_STREQ(buffer, "");
}

TEST(GatesTest, OpenIsRefusedOnAnOpenChannel) {
  Channel channel(defaultUsbPlatform());
  // Marked open by hand, because without an adapter there is no successful first open to build on.
  channel.isOpen = true;
  EXPECT_FALSE(channel.open("1;SIM00001;500", 0, 1));
}

} // namespace
} // namespace canalusb
