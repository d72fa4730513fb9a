// Arbitrary adapter answers to the control requests: every transfer, read-backs included,
// may fail or move any number of bytes up to its buffer, with any content. The input also
// picks the operations to call on an open channel. After each operation the transfers it made
// must be exactly its request and (when that succeeded) one read-back, the result code must
// follow from the answers, a refused command must leave the caller's data untouched, and an
// accepted one must deliver the big-endian decoding of the reply.
//
// Input: a sequence of operations, each chosen by one byte, followed by whatever bytes the
// operation's arguments and its transfers consume. A transfer consumes one mode byte:
// 0xF0-0xFF fail (vanished adapter or time-out), otherwise mode % (wLength + 1) reply bytes
// follow for an IN request. Where the input ends every further byte reads as 0.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "channel/channel.h"
#include "fuzz_support.h"

namespace {

using canalusb::Channel;
using canalusb::InterfaceHandle;
using canalusb::SetupPacket;
using canalusb::UsbResult;

// The two request types differ only in bit 7, the USB direction bit: 0x21 sends data to the
// adapter, 0xA1 brings data back.
constexpr uint8_t TYPE_OUT = 0x21;
constexpr uint8_t TYPE_IN = 0xA1;
constexpr uint8_t READ_BACK = 0x20;
// Output memory is filled with this before a call, so a byte the driver wrote without being
// entitled to shows up in the comparison afterwards.
constexpr uint8_t SENTINEL = 0x5A;
// Bounds the work of one input: operations stop at 64 even when bytes are left.
constexpr int MAX_OPERATIONS = 64;

using fuzz_support::bigEndian32;
using fuzz_support::interfaceHandle;

// One cursor over the fuzz input. Operations and the platform draw from the same object, so an
// operation's arguments come first and the answers to its transfers follow them in the input.
class Input {
public:
  Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint32_t word() {
    // A braced list is evaluated left to right, so the first byte taken is the most significant:
    // 01 02 03 04 gives 0x01020304. The same four calls as function arguments would have no fixed
    // order.
    uint8_t b[4] = {byte(), byte(), byte(), byte()};
    return bigEndian32(b);
  }

private:
  const uint8_t *data_;
  size_t size_;
  size_t pos_ = 0;
};

// One control transfer as the adapter answered it.
struct Transfer {
  SetupPacket setup;
  bool hadBuffer;
  bool hadCount;
  bool ok;
  std::vector<uint8_t> data; // OUT: what was sent; IN: what was answered
};

// Stands in for the adapter: each control transfer is checked for consistent arguments, answered
// from the input and appended to log. A TransferCheck later walks that log and empties it.
class AnsweringPlatform final : public canalusb::UsbPlatform {
public:
  explicit AnsweringPlatform(Input &input) : input_(input) {}

  std::vector<Transfer> log;

  // Every path that returns logs the transfer first, failures included, because the checks count
  // failed requests too.
  UsbResult controlTransfer(InterfaceHandle handle, const SetupPacket &setup, uint8_t *buffer,
                            uint32_t length, uint32_t *transferred) override {
    REQUIRE(handle == interfaceHandle());
    REQUIRE(length == setup.length);
    // A buffer must come with a data phase and only then; interfaceStart and interfaceStop are
    // expected to pass length 0 and a null buffer.
    REQUIRE((buffer != nullptr) == (length != 0));
    Transfer t{setup, buffer != nullptr, transferred != nullptr, true, {}};
    const bool in = setup.requestType == TYPE_IN;
    if (!in && length != 0) {
      // Copied before the outcome is decided, so the bytes sent can be compared even when the
      // transfer fails.
      t.data.assign(buffer, buffer + length);
    }
    const uint8_t mode = input_.byte();
    // A failed transfer leaves the caller's buffer and count untouched. The low bit picks the
    // error: 0xF1 is a vanished adapter, 0xF0 a time-out.
    if (mode >= 0xF0) {
      t.ok = false;
      log.push_back(t);
      return UsbResult::failure((mode & 1) != 0 ? canalusb::WIN32_ERROR_BAD_COMMAND
                                                : canalusb::WIN32_ERROR_SEM_TIMEOUT);
    }
    // An IN reply may be shorter than asked: with length 4, mode 9 moves 9 % 5 = 4 bytes and mode
    // 7 moves 2. An OUT transfer that succeeds moves everything.
    const uint32_t moved = in ? mode % (length + 1) : length;
    if (in) {
      // Bytes past a short reply stay as the command layer left them. The checks expect those to
      // count as zero, so the layer has to clear its buffer beforehand.
      for (uint32_t i = 0; i < moved; ++i) {
        buffer[i] = input_.byte();
      }
      t.data.assign(buffer, buffer + moved);
    }
    if (transferred != nullptr) {
      *transferred = moved;
    }
    log.push_back(t);
    return UsbResult::success();
  }

  // The command layer uses nothing else.
  uint32_t getInterfaceListSize(uint32_t *) override { std::abort(); }
  uint32_t getInterfaceList(char16_t *, uint32_t) override { std::abort(); }
  uint32_t mapCrToWin32Error(uint32_t, uint32_t) override { std::abort(); }
  UsbResult openDeviceFile(const char16_t *, canalusb::DeviceFileHandle *) override {
    std::abort();
  }
  void closeDeviceFile(canalusb::DeviceFileHandle) override { std::abort(); }
  UsbResult initialize(canalusb::DeviceFileHandle, InterfaceHandle *) override { std::abort(); }
  void free(InterfaceHandle) override { std::abort(); }
  UsbResult setPipePolicy(InterfaceHandle, uint8_t, uint32_t, uint32_t, const void *) override {
    std::abort();
  }
  UsbResult readPipe(InterfaceHandle, uint8_t, uint8_t *, uint32_t, uint32_t *) override {
    std::abort();
  }
  UsbResult writePipe(InterfaceHandle, uint8_t, const uint8_t *, uint32_t, uint32_t *) override {
    std::abort();
  }

private:
  Input &input_;
};

// Walks the transfers one operation made.
class TransferCheck {
public:
  // Built after the operation has run, when the log already holds its transfers.
  explicit TransferCheck(std::vector<Transfer> &log) : log_(log) {}
  // Runs on early returns as well, so a function that returns at a closed gate without calling
  // command() still proves that nothing was sent. Clearing the log lets the next operation start
  // from an empty one.
  ~TransferCheck() {
    REQUIRE(pos_ == log_.size()); // no transfer beyond those the operation accounts for
    log_.clear();
  }

  // One command: its request with these fields, then the read-back if the request went
  // through. True when the adapter accepted; reply is the IN data, zero-padded to wLength.
  bool command(uint8_t request, uint8_t type, uint16_t length, std::vector<uint8_t> *reply) {
    REQUIRE(pos_ < log_.size());
    const Transfer &t = log_[pos_++];
    REQUIRE(t.setup.requestType == type && t.setup.request == request);
    REQUIRE(t.setup.value == 0 && t.setup.index == 0 && t.setup.length == length);
    REQUIRE(t.hadCount == (length != 0));
    if (reply != nullptr) {
      *reply = t.data;
      // A short reply is extended with zeros, and a failed one becomes all zeros, so callers can
      // decode a full-length reply without checking its size.
      reply->resize(length, 0);
    }
    if (type == TYPE_OUT) {
      // Kept whether or not the request succeeded, since the callers compare the sent block in
      // both cases.
      lastOut_ = t.data;
    }
    // No read-back may follow a failed request; one in the log would remain unvisited and trip the
    // destructor's check.
    if (!t.ok) {
      return false;
    }
    REQUIRE(pos_ < log_.size());
    const Transfer &rb = log_[pos_++];
    REQUIRE(rb.setup.requestType == TYPE_IN && rb.setup.request == READ_BACK);
    REQUIRE(rb.setup.value == 0 && rb.setup.index == 0 && rb.setup.length == 1);
    REQUIRE(rb.hadBuffer && rb.hadCount);
    // Acceptance takes a read-back of exactly one byte with the value 0. Mode 1 followed by byte 0
    // accepts; mode 0 moves no byte and refuses. Once the input is used up the mode reads as 0, so
    // every further command is refused.
    return rb.ok && rb.data.size() == 1 && rb.data[0] == 0;
  }

  void none() const { REQUIRE(pos_ == log_.size()); }
  const std::vector<uint8_t> &lastOut() const { return lastOut_; }

private:
  std::vector<Transfer> &log_;
  size_t pos_ = 0;
  std::vector<uint8_t> lastOut_;
};

// A failed request, a failed or empty read-back and a non-zero read-back all end in the same error
// code.
int32_t expectedCode(bool accepted) {
  return accepted ? CANAL_ERROR_SUCCESS : CANAL_ERROR_COMMUNICATION;
}

// Pairs a Channel getter with the request code it must send, so one check covers all the getters
// that return a 32-bit value.
struct ValueQuery {
  int32_t (Channel::*call)(uint32_t *);
  uint8_t request;
};

// The fuzz entry point derives its operation numbering from this table's size, so adding a row
// changes which operation an existing input byte selects.
constexpr ValueQuery VALUE_QUERIES[] = {{&Channel::getHardwareVersion, 0x10},
                                        {&Channel::getFirmwareVersion, 0x11},
                                        {&Channel::getBootloaderVersion, 0x12},
                                        {&Channel::getSerialNumber, 0x13},
                                        {&Channel::getVidPid, 0x16},
                                        {&Channel::getDeviceId, 0x17}};

bool gateOpen(const Channel &c) {
  return c.isOpen.load() && c.deviceAlive.load();
}

// Meaningful only when gateOpen() is false. Not being open takes precedence: with both flags
// cleared the code is CANAL_ERROR_NOT_OPEN.
int32_t gateCode(const Channel &c) {
  return !c.isOpen.load() ? CANAL_ERROR_NOT_OPEN : CANAL_ERROR_HARDWARE;
}

void valueQuery(Channel &channel, AnsweringPlatform &platform, const ValueQuery &query) {
  uint32_t value = 0xA5A5A5A5u;
  const int32_t result = (channel.*query.call)(&value);
  TransferCheck check(platform.log);
  if (!gateOpen(channel)) {
    REQUIRE(result == gateCode(channel) && value == 0xA5A5A5A5u);
    return;
  }
  std::vector<uint8_t> reply;
  const bool accepted = check.command(query.request, TYPE_IN, 4, &reply);
  REQUIRE(result == expectedCode(accepted));
  // A short reply can still be accepted: the two bytes 12 34 must come out as 0x12340000.
  REQUIRE(value == (accepted ? bigEndian32(reply.data()) : 0xA5A5A5A5u));
}

void status(Channel &channel, AnsweringPlatform &platform) {
  canalStatus s;
  std::memset(&s, SENTINEL, sizeof s);
  const int32_t result = channel.getStatus(&s);
  TransferCheck check(platform.log);
  canalStatus want;
  // Starts out equal to the caller's struct, so unless the command is accepted the final
  // comparison demands that no byte of it changed.
  std::memset(&want, SENTINEL, sizeof want);
  if (!gateOpen(channel)) {
    REQUIRE(result == gateCode(channel));
  } else {
    std::vector<uint8_t> reply;
    const bool accepted = check.command(0x0D, TYPE_IN, 4, &reply);
    REQUIRE(result == expectedCode(accepted));
    if (accepted) {
      // An accepted call must also zero the fields the reply does not supply, since the whole
      // struct is compared.
      std::memset(&want, 0, sizeof want);
      want.channel_status = bigEndian32(reply.data());
    }
  }
  REQUIRE(std::memcmp(&s, &want, sizeof s) == 0);
}

void statistics(Channel &channel, AnsweringPlatform &platform) {
  canalStatistics s;
  std::memset(&s, SENTINEL, sizeof s);
  const int32_t result = channel.getStatistics(&s);
  TransferCheck check(platform.log);
  canalStatistics want;
  std::memset(&want, SENTINEL, sizeof want);
  if (!gateOpen(channel)) {
    REQUIRE(result == gateCode(channel));
  } else {
    std::vector<uint8_t> reply;
    const bool accepted = check.command(0x0E, TYPE_IN, 28, &reply);
    REQUIRE(result == expectedCode(accepted));
    if (accepted) {
      // The order of the counters in the 28-byte reply, four bytes each: index 2, cntReceiveData,
      // comes from bytes 8 to 11.
      uint32_t *fields[] = {&want.cntReceiveFrames, &want.cntTransmitFrames, &want.cntReceiveData,
                            &want.cntTransmitData,  &want.cntOverruns,       &want.cntBusWarnings,
                            &want.cntBusOff};
      for (size_t i = 0; i < 7; ++i) {
        *fields[i] = bigEndian32(reply.data() + 4 * i);
      }
    }
  }
  REQUIRE(std::memcmp(&s, &want, sizeof s) == 0);
}

// The text of a vendor reply: up to the first zero byte, at most 31 characters.
std::string vendorText(const std::vector<uint8_t> &reply) {
  std::string text;
  for (size_t i = 0; i < 31 && i < reply.size() && reply[i] != 0; ++i) {
    text.push_back(static_cast<char>(reply[i]));
  }
  return text;
}

void vendor(Channel &channel, AnsweringPlatform &platform, Input &input) {
  const uint8_t pick = input.byte();
  // Picks 0 to 254 are the size itself; 255 stands for 1000, far more than the 32-byte reply can
  // fill.
  const uint32_t size = pick == 0xFF ? 1000u : pick;
  // Exactly the capacity the caller names, so a write past it is caught.
  const size_t allocated = size == 0 ? 1 : size;
  const std::unique_ptr<char[]> buffer(new char[allocated]);
  std::memset(buffer.get(), SENTINEL, allocated);
  const int32_t result = channel.getVendor(size, buffer.get());
  TransferCheck check(platform.log);
  std::string want;
  bool delivered = false;
  // The size is judged before the gates: a zero size gives CANAL_ERROR_PARAMETER even on a closed
  // channel, and no transfer is made.
  if (size == 0) {
    REQUIRE(result == CANAL_ERROR_PARAMETER);
  } else if (!gateOpen(channel)) {
    REQUIRE(result == gateCode(channel));
  } else {
    std::vector<uint8_t> reply;
    delivered = check.command(0x18, TYPE_IN, 32, &reply);
    REQUIRE(result == expectedCode(delivered));
    // One byte is reserved for the terminator: with size 4 the text ABCDEF must arrive as ABC and
    // a zero.
    want = vendorText(reply).substr(0, size - 1);
  }
  size_t i = 0;
  if (delivered) {
    REQUIRE(std::memcmp(buffer.get(), want.data(), want.size()) == 0);
    REQUIRE(buffer[want.size()] == '\0');
    // Resumes behind the terminator, so the rest of the buffer must be untouched. After a refusal
    // i stays 0 and the whole buffer is checked.
    i = want.size() + 1;
  }
  for (; i < allocated; ++i) {
    REQUIRE(buffer[i] == static_cast<char>(SENTINEL));
  }
}

// A refused query reads as 0.0.0. The lowest byte is dropped: 0x01020304 becomes 1.2.3.
std::string versionText(bool accepted, const std::vector<uint8_t> &reply) {
  char text[16];
  const uint32_t v = accepted ? bigEndian32(reply.data()) : 0;
  std::snprintf(text, sizeof text, "%u.%u.%u", v >> 24, (v >> 16) & 0xFFu, (v >> 8) & 0xFFu);
  return text;
}

void vendorString(Channel &channel, AnsweringPlatform &platform) {
  char buffer[canalusb::VENDOR_STRING_BYTES];
  std::memset(buffer, SENTINEL, sizeof buffer);
  channel.getVendorString(buffer);
  TransferCheck check(platform.log);
  std::string want;
  // Only isOpen counts here, not deviceAlive: with the adapter marked gone, all three requests are
  // still expected. A channel that is not open must yield an empty string without any transfer.
  if (channel.isOpen.load()) {
    std::vector<uint8_t> hardware, firmware, text;
    // Each part stands alone: a refused firmware query gives 0.0.0 in its place and the other two
    // requests are still made, in this order.
    const bool hw = check.command(0x10, TYPE_IN, 4, &hardware);
    const bool fw = check.command(0x11, TYPE_IN, 4, &firmware);
    const bool vt = check.command(0x18, TYPE_IN, 32, &text);
    want = versionText(hw, hardware) + ";" + versionText(fw, firmware) + ";" +
           (vt ? vendorText(text) : std::string());
  }
  // Keeps the comparison below, which includes the terminator, inside the buffer.
  REQUIRE(want.size() < sizeof buffer);
  REQUIRE(std::memcmp(buffer, want.c_str(), want.size() + 1) == 0);
}

void startOrStop(Channel &channel, AnsweringPlatform &platform, bool start) {
  const int32_t result = start ? channel.interfaceStart() : channel.interfaceStop();
  TransferCheck check(platform.log);
  if (!gateOpen(channel)) {
    REQUIRE(result == gateCode(channel));
    return;
  }
  REQUIRE(result == expectedCode(check.command(start ? 0x03 : 0x04, TYPE_OUT, 0, nullptr)));
}

void typedFilter(Channel &channel, AnsweringPlatform &platform, Input &input, bool extended) {
  const uint8_t pick = input.byte();
  // Three quarters of the picks give a valid type, 0 to 2; the rest turn negative, from 0xC0 as
  // -64 to 0xFF as -1.
  const int32_t type = pick < 0xC0 ? pick % 3 : static_cast<int8_t>(pick);
  const uint32_t first = input.word();
  const uint32_t second = input.word();
  const int32_t result = extended ? channel.setFilter29bit(type, first, second)
                                  : channel.setFilter11bit(type, first, second);
  TransferCheck check(platform.log);
  if (!gateOpen(channel)) {
    // Unlike the other gated calls, the filters report CANAL_ERROR_NOT_OPEN for a vanished adapter
    // too, so gateCode() does not fit here.
    REQUIRE(result == CANAL_ERROR_NOT_OPEN);
    return;
  }
  if (type < 0 || type > 2) {
    REQUIRE(result == CANAL_ERROR_COMMUNICATION);
    return; // no request code for this type: nothing sent
  }
  // Row 0 is for 11-bit filters, row 1 for 29-bit ones. The codes do not run on evenly from type 1
  // to type 2, hence a table rather than an offset.
  static constexpr uint8_t codes[2][3] = {{0x05, 0x06, 0x09}, {0x07, 0x08, 0x0A}};
  REQUIRE(result == expectedCode(check.command(codes[extended][type], TYPE_OUT, 8, nullptr)));
  const uint8_t block[8] = {static_cast<uint8_t>(first >> 24),  static_cast<uint8_t>(first >> 16),
                            static_cast<uint8_t>(first >> 8),   static_cast<uint8_t>(first),
                            static_cast<uint8_t>(second >> 24), static_cast<uint8_t>(second >> 16),
                            static_cast<uint8_t>(second >> 8),  static_cast<uint8_t>(second)};
  REQUIRE(check.lastOut() == std::vector<uint8_t>(block, block + 8));
}

// Calls the command layer directly, past the channel's gates, so the request is expected whatever
// toggleGate() has set.
void state(Channel &channel, AnsweringPlatform &platform) {
  uint8_t value = SENTINEL;
  const bool accepted = channel.commands.usbGetState(&value).ok();
  TransferCheck check(platform.log);
  std::vector<uint8_t> reply;
  REQUIRE(accepted == check.command(0x22, TYPE_IN, 1, &reply));
  REQUIRE(value == (accepted ? reply[0] : SENTINEL));
}

void configure(Channel &channel, AnsweringPlatform &platform, Input &input) {
  canalusb::BitTiming timing;
  timing.tseg1 = input.byte();
  timing.tseg2 = input.byte();
  timing.sjw = input.byte();
  // Taken in a statement of its own because the operands of | have no fixed evaluation order. High
  // byte 0x01 and low byte 0x02 make a prescaler of 258.
  const uint8_t high = input.byte();
  timing.prescaler = static_cast<uint16_t>(high << 8 | input.byte());
  const uint32_t flags = input.word();
  const bool accepted = channel.commands.usbConfigure(timing, flags).ok();
  TransferCheck check(platform.log);
  REQUIRE(accepted == check.command(0x01, TYPE_OUT, 9, nullptr));
  // The nine bytes expected on the wire: three single-byte timing fields, then the prescaler and
  // the flags, both big-endian. They are compared even if the adapter refuses. As in state(), no
  // gate applies.
  const uint8_t block[9] = {timing.tseg1,
                            timing.tseg2,
                            timing.sjw,
                            static_cast<uint8_t>(timing.prescaler >> 8),
                            static_cast<uint8_t>(timing.prescaler),
                            static_cast<uint8_t>(flags >> 24),
                            static_cast<uint8_t>(flags >> 16),
                            static_cast<uint8_t>(flags >> 8),
                            static_cast<uint8_t>(flags)};
  REQUIRE(check.lastOut() == std::vector<uint8_t>(block, block + 9));
}

// The gates close and open again: a channel whose adapter is gone, or one not open.
void toggleGate(Channel &channel, Input &input) {
  // Bit 0 closes the channel and bit 1 removes the adapter, so 0 opens both gates and 3 shuts
  // both. The setting holds for later operations until the next toggle.
  const uint8_t pick = input.byte();
  channel.isOpen.store((pick & 1) == 0);
  channel.deviceAlive.store((pick & 2) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Input input(data, size);
  AnsweringPlatform platform(input);
  Channel channel(platform);
  // The platform accepts no other handle than this one in a control transfer.
  channel.commands.attach(interfaceHandle());
  channel.isOpen.store(true);
  channel.deviceAlive.store(true);

  constexpr int valueQueries = static_cast<int>(std::size(VALUE_QUERIES));
  // The end of the input is tested only between operations; one that has begun runs to its end on
  // zero bytes.
  for (int n = 0; n < MAX_OPERATIONS && !input.empty(); ++n) {
    // Six value queries and eleven other operations make 17: byte 5 is the last query, 6 is
    // status, 16 toggles the gates, and 17 wraps round to the first query.
    const int op = input.byte() % (valueQueries + 11);
    if (op < valueQueries) {
      valueQuery(channel, platform, VALUE_QUERIES[op]);
      continue;
    }
    switch (op - valueQueries) {
    case 0:
      status(channel, platform);
      break;
    case 1:
      statistics(channel, platform);
      break;
    case 2:
      vendor(channel, platform, input);
      break;
    case 3:
      vendorString(channel, platform);
      break;
    case 4:
      startOrStop(channel, platform, true);
      break;
    case 5:
      startOrStop(channel, platform, false);
      break;
    case 6:
      typedFilter(channel, platform, input, false);
      break;
    case 7:
      typedFilter(channel, platform, input, true);
      break;
    case 8:
      state(channel, platform);
      break;
    case 9:
      configure(channel, platform, input);
      break;
    default:
      toggleGate(channel, input);
      break;
    }
  }
  return 0;
}
