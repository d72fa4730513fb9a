// The adapter's side of the protocol, free of any platform: the control requests with their
// result read-back, the state byte, bit timing, filters, counters, and the bulk frames it
// takes from the host and hands to it.
//
// State byte: 0 after power-up (unconfigured), 1 configured, 2 started.
//   configure    accepted in 0 and 1 (becomes 1, new timing and flags); refused in 2
//   deconfigure  accepted in 0 and 1 (becomes 0); refused in 2
//   start        accepted in 1 and 2 (becomes 2); refused in 0
//   stop         accepted in every state (2 becomes 1; 0 and 1 stay)
//   filters      accepted in every state; recorded per request code, not applied
//   queries      accepted in every state
// The close sequence (stop, deconfigure) therefore succeeds from 1 and 2, and the open
// sequence recovers an adapter left started. An OUT request whose data stage is not its
// exact length is refused with RESULT_BAD_LENGTH. A refused request changes nothing.
//
// Every request except the read-back (0x20) sets the result that the read-back reports.
// A request code the adapter does not know, or one sent with the wrong bmRequestType or to
// an interface other than 0, is stalled (and sets RESULT_UNKNOWN_REQUEST). forceResult makes
// a request be refused with the given code (its IN reply is then all zero); code 0 restores
// the normal answer; forcing the read-back itself has no effect.
//
// Status word: bits 7-0 the state byte; bit 16 set once the IN FIFO has dropped a frame;
// bit 29 error warning, bit 30 error passive, bit 31 bus off (at most one of the three).
//
// Error counters follow CAN's fault confinement: a failed transmission adds 8 to the
// transmit counter and a successful one takes 1 off it; a receive error adds 1 to the receive
// counter and a good frame takes 1 off it (back to 120 from above 127). Either counter at 96
// or more is error warning, at 128 or more error passive; a transmit counter over 255 is bus
// off. Entering warning (from active) and entering bus off count in the statistics' bus
// warnings and bus off. A bus-off adapter takes no part in bus traffic (busBitKey 0) and
// discards what it is given to send, until start after stop sets both counters to 0 again.
//
// Bulk: takeOutPacket accepts an 18-, 36- or 54-byte packet; while started it returns the
// frames for the bus (flags reduced to their two bits, timestamp cleared) and counts them as
// transmitted; otherwise, or for any other length, the packet is discarded uncounted.
// deliverFrame stores a bus frame stamped with this adapter's clock (microseconds since
// power-up), or drops it and counts an overrun when the IN FIFO is full. Data bytes are
// counted as min(length byte, 8). Injected packets are raw and count nowhere.
//
// After unplug the adapter stalls every request, takes and delivers nothing, until powerUp.
//
// Not thread-safe: callers serialise all access (the simulated platform holds one mutex per
// adapter).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

#include "backends/sim/adapter_config.h"
#include "backends/sim/in_fifo.h"

namespace canalusb::sim {

// Request codes.
inline constexpr uint8_t REQUEST_CONFIGURE = 0x01;
inline constexpr uint8_t REQUEST_DECONFIGURE = 0x02;
inline constexpr uint8_t REQUEST_START = 0x03;
inline constexpr uint8_t REQUEST_STOP = 0x04;
inline constexpr uint8_t REQUEST_FILTER11_TYPE0 = 0x05;
inline constexpr uint8_t REQUEST_FILTER11_TYPE1 = 0x06;
inline constexpr uint8_t REQUEST_FILTER29_TYPE0 = 0x07;
inline constexpr uint8_t REQUEST_FILTER29_TYPE1 = 0x08;
inline constexpr uint8_t REQUEST_FILTER11_TYPE2 = 0x09;
inline constexpr uint8_t REQUEST_FILTER29_TYPE2 = 0x0A;
inline constexpr uint8_t REQUEST_GET_STATUS = 0x0D;
inline constexpr uint8_t REQUEST_GET_STATISTICS = 0x0E;
inline constexpr uint8_t REQUEST_GET_HARDWARE_VERSION = 0x10;
inline constexpr uint8_t REQUEST_GET_FIRMWARE_VERSION = 0x11;
inline constexpr uint8_t REQUEST_GET_BOOTLOADER_VERSION = 0x12;
inline constexpr uint8_t REQUEST_GET_SERIAL_NUMBER = 0x13;
inline constexpr uint8_t REQUEST_GET_VID_PID = 0x16;
inline constexpr uint8_t REQUEST_GET_DEVICE_ID = 0x17;
inline constexpr uint8_t REQUEST_GET_VENDOR_TEXT = 0x18;
inline constexpr uint8_t REQUEST_GET_LAST_RESULT = 0x20;
inline constexpr uint8_t REQUEST_GET_STATE = 0x22;

inline constexpr uint8_t REQUEST_TYPE_OUT = 0x21; // class request, interface, host to device
inline constexpr uint8_t REQUEST_TYPE_IN = 0xA1;  // class request, interface, device to host

// Result bytes of the read-back.
inline constexpr uint8_t RESULT_OK = 0;
inline constexpr uint8_t RESULT_WRONG_STATE = 1;
inline constexpr uint8_t RESULT_BAD_LENGTH = 2;
inline constexpr uint8_t RESULT_UNKNOWN_REQUEST = 3;

inline constexpr uint8_t STATE_UNCONFIGURED = 0;
inline constexpr uint8_t STATE_CONFIGURED = 1;
inline constexpr uint8_t STATE_STARTED = 2;

inline constexpr uint32_t STATUS_FIFO_OVERRUN = 1u << 16;
inline constexpr uint32_t STATUS_BUS_WARNING = 1u << 29;
inline constexpr uint32_t STATUS_ERROR_PASSIVE = 1u << 30;
inline constexpr uint32_t STATUS_BUS_OFF = 1u << 31;

inline constexpr uint32_t ERROR_WARNING_LIMIT = 96;
inline constexpr uint32_t ERROR_PASSIVE_LIMIT = 128;
// A transmit counter above 255 is bus off; it is then held at this value.
inline constexpr uint32_t BUS_OFF_TRANSMIT_ERRORS = 256;
inline constexpr uint32_t MAX_RECEIVE_ERRORS = 255;

enum class ErrorState { Active, Warning, Passive, BusOff };

struct ErrorCounters {
  uint32_t transmit = 0;
  uint32_t receive = 0;
};

struct ControlSetup {
  uint8_t requestType = 0;
  uint8_t request = 0;
  uint16_t value = 0;
  uint16_t index = 0;
  uint16_t length = 0;
};

struct ControlOutcome {
  bool stalled;
  uint32_t transferred; // data-stage bytes moved, either direction
};

struct BitTiming {
  uint8_t tseg1 = 0;
  uint8_t tseg2 = 0;
  uint8_t sjw = 0;
  uint16_t prescaler = 0;
};

struct TypedFilter {
  bool set = false;
  uint32_t first = 0;
  uint32_t second = 0;
};

struct AdapterStatistics {
  uint32_t receiveFrames = 0;
  uint32_t transmitFrames = 0;
  uint32_t receiveData = 0;
  uint32_t transmitData = 0;
  uint32_t overruns = 0;
  uint32_t busWarnings = 0;
  uint32_t busOff = 0;
};

// One frame as it travels on the bus: the 18-byte bulk layout.
struct BusFrame {
  uint8_t bytes[FRAME_BYTES];
};

enum class InjectResult { Queued, TooLong, FifoFull, Unplugged };

class AdapterModel {
public:
  explicit AdapterModel(AdapterConfig config);

  // Back to the state after power-up: everything cleared, clock restarted, plugged in.
  void powerUp();
  void unplug() { unplugged_ = true; }
  bool unplugged() const { return unplugged_; }

  // A control transfer; data holds length bytes (the host's buffer, at least wLength for a
  // well-formed request); an IN reply is written into it.
  ControlOutcome handleControl(const ControlSetup &setup, uint8_t *data, uint32_t length);
  // True when handleControl would stall this request: known before its data stage moves, as
  // a USB device must know it.
  bool stalls(const ControlSetup &setup) const;

  // Bulk OUT: fills frames (room for three) and returns how many go to the bus. With count
  // false they are counted as transmitted only later, by transmitSucceeded.
  uint32_t takeOutPacket(const uint8_t *bytes, uint32_t length, BusFrame *frames,
                         bool count = true);
  // Bulk IN: the next packet into buffer (room for 64 bytes); false when none is waiting.
  bool nextInPacket(uint8_t *buffer, uint32_t *length);
  bool hasInPacket() const { return !unplugged_ && !fifo_.empty(); }
  uint32_t inFifoFreeSlots() const { return fifo_.capacity() - fifo_.usedSlots(); }
  // A frame from the bus; false when it was dropped (full FIFO, or unplugged).
  bool deliverFrame(const BusFrame &frame);
  // The same, stamped with this adapter's clock at the moment the frame ended on the bus.
  bool deliverFrameAt(const BusFrame &frame, std::chrono::steady_clock::time_point endedAt);
  // An error frame (flags 0x04, identifier 0, no data) for a frame this adapter could not
  // read, stamped like a frame; dropped uncounted when the IN FIFO is full.
  void deliverErrorFrameAt(std::chrono::steady_clock::time_point endedAt);
  // Raw bytes that leave as one IN packet after everything already waiting.
  InjectResult injectPacket(const uint8_t *bytes, uint32_t length);

  // The adapter's bit rate as prescaler x (1 + tseg1 + tseg2) while it is started and
  // plugged in; 0 while it takes no part in bus traffic.
  uint32_t busBitKey() const;

  // Fault confinement, as the bus reports the outcome of each frame.
  void transmitSucceeded(const BusFrame &frame);
  void transmitFailed();
  void receiveSucceeded();
  void receiveFailed();
  // Sets both counters (transmit 0 to 256, receive 0 to 255); the state follows them.
  void setErrorCounters(ErrorCounters counters);
  ErrorCounters errorCounters() const { return errors_; }
  ErrorState errorState() const;

  void forceResult(uint8_t request, uint8_t code) { forcedResults_[request] = code; }

  const AdapterConfig &config() const { return config_; }
  uint8_t state() const { return state_; }
  BitTiming bitTiming() const { return timing_; }
  uint32_t openFlags() const { return openFlags_; }
  TypedFilter filter(uint8_t request) const;
  const AdapterStatistics &statistics() const { return stats_; }
  uint8_t lastResult() const { return lastResult_; }
  uint32_t statusWord() const;
  uint32_t microsSincePowerUp() const;
  uint32_t microsAt(std::chrono::steady_clock::time_point when) const;

private:
  uint8_t apply(uint8_t request, const uint8_t *data, uint32_t length);
  uint32_t reply(uint8_t request, uint8_t *out) const;
  void countErrorStateChange(ErrorState before);

  AdapterConfig config_;
  InFifo fifo_;
  std::chrono::steady_clock::time_point poweredUpAt_;
  std::array<uint8_t, 256> forcedResults_{};
  std::array<TypedFilter, 6> filters_{};
  AdapterStatistics stats_{};
  ErrorCounters errors_{};
  BitTiming timing_{};
  uint32_t openFlags_ = 0;
  uint8_t state_ = STATE_UNCONFIGURED;
  uint8_t lastResult_ = RESULT_OK;
  bool overflowed_ = false;
  bool unplugged_ = false;
};

} // namespace canalusb::sim
