/*
 * Answers control requests against a fixed table of codes and moves frames between host packets
 * and the bus. handleControl sends IN requests to reply and OUT requests to apply, then leaves a
 * result byte for a later read-back. The state byte and the error counters together gate traffic:
 * takeOutPacket and busBitKey give 0 unless the adapter is started and not bus off. Frames from
 * the bus are stamped relative to the last powerUp and wait in the FIFO. The error state is not
 * stored but derived from the counters on every call.
 */
#include "backends/sim/adapter_model.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace canalusb::sim {
namespace {

struct RequestShape {
  uint8_t code;
  bool in;
  uint16_t length; // the data stage the adapter expects (OUT) or produces at most (IN)
};

constexpr uint32_t VENDOR_REPLY_BYTES = VENDOR_TEXT_MAX_CHARS + 1;
constexpr uint32_t STATISTICS_REPLY_BYTES = 28;
constexpr uint32_t CONFIGURE_BYTES = 9;
constexpr uint32_t FILTER_BYTES = 8;

// A code missing here is stalled, so apply and reply run only for listed codes and their default
// branches rely on that. For IN requests the length is also the size of the all-zero reply sent
// when a result is forced.
constexpr RequestShape REQUESTS[] = {
    {REQUEST_CONFIGURE, false, CONFIGURE_BYTES},
    {REQUEST_DECONFIGURE, false, 0},
    {REQUEST_START, false, 0},
    {REQUEST_STOP, false, 0},
    {REQUEST_FILTER11_TYPE0, false, FILTER_BYTES},
    {REQUEST_FILTER11_TYPE1, false, FILTER_BYTES},
    {REQUEST_FILTER29_TYPE0, false, FILTER_BYTES},
    {REQUEST_FILTER29_TYPE1, false, FILTER_BYTES},
    {REQUEST_FILTER11_TYPE2, false, FILTER_BYTES},
    {REQUEST_FILTER29_TYPE2, false, FILTER_BYTES},
    {REQUEST_GET_STATUS, true, 4},
    {REQUEST_GET_STATISTICS, true, STATISTICS_REPLY_BYTES},
    {REQUEST_GET_HARDWARE_VERSION, true, 4},
    {REQUEST_GET_FIRMWARE_VERSION, true, 4},
    {REQUEST_GET_BOOTLOADER_VERSION, true, 4},
    {REQUEST_GET_SERIAL_NUMBER, true, 4},
    {REQUEST_GET_VID_PID, true, 4},
    {REQUEST_GET_DEVICE_ID, true, 4},
    {REQUEST_GET_VENDOR_TEXT, true, VENDOR_REPLY_BYTES},
    {REQUEST_GET_LAST_RESULT, true, 1},
    {REQUEST_GET_STATE, true, 1},
};

const RequestShape *findRequest(uint8_t code) {
  for (const RequestShape &shape : REQUESTS) {
    if (shape.code == code) {
      return &shape;
    }
  }
  return nullptr;
}

// The six filter codes are contiguous.
bool isFilterRequest(uint8_t code) {
  return code >= REQUEST_FILTER11_TYPE0 && code <= REQUEST_FILTER29_TYPE2;
}

// Valid only for codes that isFilterRequest accepts: 0x05 gives 0 and 0x0A gives 5, the last slot
// of filters_. A smaller code would wrap to a huge index.
size_t filterIndex(uint8_t code) {
  return code - REQUEST_FILTER11_TYPE0;
}

uint32_t readBigEndian32(const uint8_t *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void writeBigEndian32(uint32_t value, uint8_t *p) {
  p[0] = static_cast<uint8_t>(value >> 24);
  p[1] = static_cast<uint8_t>(value >> 16);
  p[2] = static_cast<uint8_t>(value >> 8);
  p[3] = static_cast<uint8_t>(value);
}

// Byte 5 is the frame's length byte. Only bytes 6 to 13 hold data, so a length byte of 15 counts
// as 8.
uint32_t dataBytes(const uint8_t *frame) {
  return std::min<uint32_t>(frame[5], 8);
}

constexpr uint32_t FRAME_TIMESTAMP_OFFSET = 14;
constexpr uint8_t ERROR_FRAME_FLAGS = 0x04;
constexpr uint32_t TRANSMIT_ERROR_STEP = 8;
// A good frame brings a receive counter above the error-passive limit back to this.
constexpr uint32_t RECEIVE_ERRORS_AFTER_RECOVERY = 120;

} // namespace

AdapterModel::AdapterModel(AdapterConfig config) : config_(std::move(config)) {
  // reply copies this text and a terminator into a buffer of VENDOR_REPLY_BYTES without checking
  // the size, so the limit has to be enforced here.
  if (config_.vendorText.size() > VENDOR_TEXT_MAX_CHARS) {
    config_.vendorText.resize(VENDOR_TEXT_MAX_CHARS);
  }
  powerUp();
}

// Forced results are cleared too and must be set again after a power-up; config_ alone survives.
void AdapterModel::powerUp() {
  fifo_.clear();
  poweredUpAt_ = std::chrono::steady_clock::now();
  forcedResults_.fill(0);
  filters_.fill(TypedFilter{});
  stats_ = AdapterStatistics{};
  errors_ = ErrorCounters{};
  timing_ = BitTiming{};
  openFlags_ = 0;
  state_ = STATE_UNCONFIGURED;
  lastResult_ = RESULT_OK;
  overflowed_ = false;
  unplugged_ = false;
}

ControlOutcome AdapterModel::handleControl(const ControlSetup &setup, uint8_t *data,
                                           uint32_t length) {
  // Returning before the stall check keeps lastResult_ as it was; stalls also reports true when
  // unplugged, and that path would overwrite it.
  if (unplugged_) {
    return {true, 0};
  }
  if (stalls(setup)) {
    lastResult_ = RESULT_UNKNOWN_REQUEST;
    return {true, 0};
  }
  const RequestShape *shape = findRequest(setup.request);
  // The bytes that can really move: the smaller of wLength and the buffer, or 0 without a buffer.
  // A configure with wLength 9 but a 4-byte buffer gives 4, which apply refuses as a bad length.
  const uint32_t stage = data == nullptr ? 0 : std::min<uint32_t>(setup.length, length);
  // Answered before lastResult_ is written below, so reading it twice gives the same byte.
  if (setup.request == REQUEST_GET_LAST_RESULT) {
    if (stage == 0) {
      return {false, 0};
    }
    data[0] = lastResult_;
    return {false, 1};
  }
  const uint8_t forced = forcedResults_[setup.request];
  if (shape->in) {
    uint8_t out[VENDOR_REPLY_BYTES] = {};
    // The reply is built in a local buffer and then cut to stage, so a short host buffer is not
    // overrun. When a result is forced, out stays zero and the full table length is offered.
    const uint32_t produced = forced != RESULT_OK ? shape->length : reply(setup.request, out);
    const uint32_t moved = std::min(produced, stage);
    if (moved != 0) {
      std::memcpy(data, out, moved);
    }
    lastResult_ = forced;
    return {false, moved};
  }
  // A forced code skips apply, so no state changes. The transfer itself still completes with all
  // its bytes, and the host learns of a refusal only through the read-back.
  lastResult_ = forced != RESULT_OK ? forced : apply(setup.request, data, stage);
  return {false, stage};
}

bool AdapterModel::stalls(const ControlSetup &setup) const {
  const RequestShape *shape = findRequest(setup.request);
  // The null test must stay ahead of shape->in on the next line, which is evaluated only for a
  // known code.
  return unplugged_ || shape == nullptr || setup.index != 0 ||
         setup.requestType != (shape->in ? REQUEST_TYPE_IN : REQUEST_TYPE_OUT);
}

// Carries out an OUT request; returns its result byte.
uint8_t AdapterModel::apply(uint8_t request, const uint8_t *data, uint32_t length) {
  // This check guards every data access below: a null buffer arrives with length 0, which passes
  // only for requests that read no data.
  if (length != findRequest(request)->length) {
    return RESULT_BAD_LENGTH;
  }
  switch (request) {
  case REQUEST_CONFIGURE:
    if (state_ == STATE_STARTED) {
      return RESULT_WRONG_STATE;
    }
    timing_.tseg1 = data[0];
    timing_.tseg2 = data[1];
    timing_.sjw = data[2];
    // High byte first: data[3] = 1 and data[4] = 2 give a prescaler of 258.
    timing_.prescaler = static_cast<uint16_t>((data[3] << 8) | data[4]);
    openFlags_ = readBigEndian32(data + 5);
    state_ = STATE_CONFIGURED;
    return RESULT_OK;
  case REQUEST_DECONFIGURE:
    if (state_ == STATE_STARTED) {
      return RESULT_WRONG_STATE;
    }
    timing_ = BitTiming{};
    openFlags_ = 0;
    state_ = STATE_UNCONFIGURED;
    return RESULT_OK;
  case REQUEST_START:
    if (state_ == STATE_UNCONFIGURED) {
      return RESULT_WRONG_STATE;
    }
    // A repeated start while running keeps the counters, so it cannot revive a bus-off adapter; a
    // stop has to come first.
    if (state_ != STATE_STARTED) {
      errors_ = ErrorCounters{}; // the controller leaves its reset error active
    }
    state_ = STATE_STARTED;
    return RESULT_OK;
  case REQUEST_STOP:
    if (state_ == STATE_STARTED) {
      state_ = STATE_CONFIGURED;
    }
    return RESULT_OK;
  default: // the six typed filters
    filters_[filterIndex(request)] =
        TypedFilter{true, readBigEndian32(data), readBigEndian32(data + 4)};
    return RESULT_OK;
  }
}

// Builds the reply of an IN request; returns its length.
uint32_t AdapterModel::reply(uint8_t request, uint8_t *out) const {
  switch (request) {
  case REQUEST_GET_STATUS:
    writeBigEndian32(statusWord(), out);
    return 4;
  case REQUEST_GET_STATISTICS: {
    // The array order is the order on the wire. Seven counters of 4 bytes make the 28 of
    // STATISTICS_REPLY_BYTES, which must change together with this list.
    const uint32_t counters[] = {stats_.receiveFrames, stats_.transmitFrames, stats_.receiveData,
                                 stats_.transmitData,  stats_.overruns,       stats_.busWarnings,
                                 stats_.busOff};
    for (size_t i = 0; i < std::size(counters); ++i) {
      writeBigEndian32(counters[i], out + 4 * i);
    }
    return STATISTICS_REPLY_BYTES;
  }
  case REQUEST_GET_HARDWARE_VERSION:
    writeBigEndian32(config_.hardwareVersion, out);
    return 4;
  case REQUEST_GET_FIRMWARE_VERSION:
    writeBigEndian32(config_.firmwareVersion, out);
    return 4;
  case REQUEST_GET_BOOTLOADER_VERSION:
    writeBigEndian32(config_.bootloaderVersion, out);
    return 4;
  case REQUEST_GET_SERIAL_NUMBER:
    writeBigEndian32(config_.serialNumber, out);
    return 4;
  case REQUEST_GET_VID_PID:
    writeBigEndian32((uint32_t{config_.vendorId} << 16) | config_.productId, out);
    return 4;
  case REQUEST_GET_DEVICE_ID:
    writeBigEndian32(config_.deviceId, out);
    return 4;
  case REQUEST_GET_VENDOR_TEXT: {
    const size_t chars = config_.vendorText.size();
    std::memcpy(out, config_.vendorText.data(), chars);
    out[chars] = 0;
    // The terminator is part of the length: a text of 5 characters gives a reply of 6 bytes.
    return static_cast<uint32_t>(chars + 1);
  }
  default: // REQUEST_GET_STATE
    out[0] = state_;
    return 1;
  }
}

uint32_t AdapterModel::takeOutPacket(const uint8_t *bytes, uint32_t length, BusFrame *frames,
                                     bool count) {
  // A length of 36 passes as two frames; 20 is not a whole number of frames and 72 is more than
  // three.
  if (unplugged_ || state_ != STATE_STARTED || errorState() == ErrorState::BusOff ||
      bytes == nullptr || length % FRAME_BYTES != 0 || length == 0 ||
      length > MAX_FRAMES_PER_PACKET * FRAME_BYTES) {
    return 0;
  }
  const uint32_t frameCount = length / FRAME_BYTES;
  for (uint32_t k = 0; k < frameCount; ++k) {
    uint8_t *frame = frames[k].bytes;
    std::memcpy(frame, bytes + k * FRAME_BYTES, FRAME_BYTES);
    frame[0] &= 3u;
    std::memset(frame + FRAME_TIMESTAMP_OFFSET, 0, 4);
    // Frames counted here must not be passed to transmitSucceeded as well, since it adds to the
    // same two statistics.
    if (count) {
      ++stats_.transmitFrames;
      stats_.transmitData += dataBytes(frame);
    }
  }
  return frameCount;
}

bool AdapterModel::nextInPacket(uint8_t *buffer, uint32_t *length) {
  return !unplugged_ && fifo_.pop(buffer, length);
}

bool AdapterModel::deliverFrame(const BusFrame &frame) {
  return deliverFrameAt(frame, std::chrono::steady_clock::now());
}

bool AdapterModel::deliverFrameAt(const BusFrame &frame,
                                  std::chrono::steady_clock::time_point endedAt) {
  if (unplugged_) {
    return false;
  }
  // The stamp goes into a copy, leaving the caller's frame as it was.
  BusFrame stamped = frame;
  writeBigEndian32(microsAt(endedAt), stamped.bytes + FRAME_TIMESTAMP_OFFSET);
  if (!fifo_.pushFrame(stamped.bytes)) {
    ++stats_.overruns;
    // Stays set even after the FIFO drains; only powerUp clears it, so the status word keeps
    // reporting the overrun.
    overflowed_ = true;
    return false;
  }
  ++stats_.receiveFrames;
  stats_.receiveData += dataBytes(stamped.bytes);
  return true;
}

void AdapterModel::deliverErrorFrameAt(std::chrono::steady_clock::time_point endedAt) {
  if (unplugged_) {
    return;
  }
  // Leaves statistics and the overrun flag alone, whether or not the frame finds room.
  BusFrame error{};
  error.bytes[0] = ERROR_FRAME_FLAGS;
  writeBigEndian32(microsAt(endedAt), error.bytes + FRAME_TIMESTAMP_OFFSET);
  (void)fifo_.pushFrame(error.bytes);
}

InjectResult AdapterModel::injectPacket(const uint8_t *bytes, uint32_t length) {
  // Arguments are checked before the plug state, so an oversized packet is TooLong even when
  // unplugged. A null pointer with a nonzero length gives the same answer.
  if (length > MAX_PACKET_BYTES || (bytes == nullptr && length != 0)) {
    return InjectResult::TooLong;
  }
  if (unplugged_) {
    return InjectResult::Unplugged;
  }
  return fifo_.pushPacket(bytes, length) ? InjectResult::Queued : InjectResult::FifoFull;
}

uint32_t AdapterModel::busBitKey() const {
  if (unplugged_ || state_ != STATE_STARTED || errorState() == ErrorState::BusOff) {
    return 0;
  }
  // Prescaler 6 with tseg1 12 and tseg2 3 gives 6 x 16 = 96. Segments 11 and 4 give 96 too, so
  // equal keys mean an equal bit length, not identical timing.
  return uint32_t{timing_.prescaler} * (1u + timing_.tseg1 + timing_.tseg2);
}

TypedFilter AdapterModel::filter(uint8_t request) const {
  return isFilterRequest(request) ? filters_[filterIndex(request)] : TypedFilter{};
}

ErrorState AdapterModel::errorState() const {
  // Tested first and on the transmit counter alone. Otherwise the worse counter decides: transmit
  // 100 with receive 130 is Passive.
  if (errors_.transmit > 255) {
    return ErrorState::BusOff;
  }
  const uint32_t worst = std::max(errors_.transmit, errors_.receive);
  if (worst >= ERROR_PASSIVE_LIMIT) {
    return ErrorState::Passive;
  }
  return worst >= ERROR_WARNING_LIMIT ? ErrorState::Warning : ErrorState::Active;
}

// The caller must read the old state before touching the counters. A jump from Active straight to
// BusOff adds to both statistics, while a move back towards Active adds to neither.
void AdapterModel::countErrorStateChange(ErrorState before) {
  const ErrorState now = errorState();
  if (before == ErrorState::Active && now != ErrorState::Active) {
    ++stats_.busWarnings;
  }
  if (before != ErrorState::BusOff && now == ErrorState::BusOff) {
    ++stats_.busOff;
  }
}

void AdapterModel::transmitSucceeded(const BusFrame &frame) {
  ++stats_.transmitFrames;
  stats_.transmitData += dataBytes(frame.bytes);
  // Without the bus-off test one success would lower 256 to 255 and end bus off without a restart.
  if (errors_.transmit != 0 && errorState() != ErrorState::BusOff) {
    --errors_.transmit;
  }
}

void AdapterModel::transmitFailed() {
  const ErrorState before = errorState();
  if (before == ErrorState::BusOff) {
    return;
  }
  // From 0, the 12th failure in a row reaches 96 (Warning), the 16th 128 (Passive) and the 32nd
  // 256 (BusOff).
  errors_.transmit = std::min(errors_.transmit + TRANSMIT_ERROR_STEP, BUS_OFF_TRANSMIT_ERRORS);
  countErrorStateChange(before);
}

void AdapterModel::receiveSucceeded() {
  if (errors_.receive >= ERROR_PASSIVE_LIMIT) {
    errors_.receive = RECEIVE_ERRORS_AFTER_RECOVERY;
  } else if (errors_.receive != 0) {
    --errors_.receive;
  }
}

void AdapterModel::receiveFailed() {
  const ErrorState before = errorState();
  errors_.receive = std::min(errors_.receive + 1, MAX_RECEIVE_ERRORS);
  countErrorStateChange(before);
}

void AdapterModel::setErrorCounters(ErrorCounters counters) {
  const ErrorState before = errorState();
  // Both counters are set before the states are compared, so one call adds at most one warning and
  // one bus off.
  errors_.transmit = std::min(counters.transmit, BUS_OFF_TRANSMIT_ERRORS);
  errors_.receive = std::min(counters.receive, MAX_RECEIVE_ERRORS);
  countErrorStateChange(before);
}

uint32_t AdapterModel::statusWord() const {
  // Indexed by ErrorState, so the entries must keep the order of its enumerators. A started
  // adapter that is error passive, with no overrun, reads 0x40000002.
  static constexpr uint32_t STATE_BITS[] = {0, STATUS_BUS_WARNING, STATUS_ERROR_PASSIVE,
                                            STATUS_BUS_OFF};
  return uint32_t{state_} | (overflowed_ ? STATUS_FIFO_OVERRUN : 0u) |
         STATE_BITS[static_cast<size_t>(errorState())];
}

uint32_t AdapterModel::microsSincePowerUp() const {
  return microsAt(std::chrono::steady_clock::now());
}

uint32_t AdapterModel::microsAt(std::chrono::steady_clock::time_point when) const {
  // A frame that ended before the last power-up is stamped 0 instead of a wrapped, huge value.
  if (when < poweredUpAt_) {
    return 0;
  }
  const auto elapsed = when - poweredUpAt_;
  // The cut to 32 bits makes the clock start again from 0 after 2^32 microseconds, about 71
  // minutes.
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
}

} // namespace canalusb::sim
