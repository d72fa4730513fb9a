// What the platform contract needs from a backend under test: a platform with one adapter
// present, and the adapter's side of the wire (pull its plug, hand the host an IN packet,
// show what came out of the OUT pipe, where the backend can).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "bulk_packet.h"
#include "usb/usb_platform.h"

namespace canalusb::contract {

using testing::Bytes;

// The adapter every backend presents.
inline constexpr char16_t ADAPTER_SERIAL[] = u"A1B2C3D4";
inline constexpr uint32_t ADAPTER_DEVICE_ID = 1;

// The adapter's class requests the contract uses (bmRequestType 0x21 out, 0xA1 in, to
// interface 0). Each request but the read-back sets the result that the read-back reports.
inline constexpr uint8_t REQUEST_TYPE_OUT = 0x21;
inline constexpr uint8_t REQUEST_TYPE_IN = 0xA1;
inline constexpr uint8_t REQUEST_STOP = 0x04;           // out, no data stage; always accepted
inline constexpr uint8_t REQUEST_FILTER11_TYPE0 = 0x05; // out, 8 bytes; always accepted
inline constexpr uint8_t REQUEST_GET_DEVICE_ID = 0x17;  // in, 4 bytes, big-endian
inline constexpr uint8_t REQUEST_READ_BACK = 0x20;      // in, 1 byte: the last result
inline constexpr uint8_t REQUEST_UNKNOWN = 0x30;        // stalled

// Promises a backend may be excused from, with a reason.
enum class Promise {
  RefusesPathsOfNoAdapter,           // a path no present adapter has does not open
  InitializeNoticesAVanishedAdapter, // initialize after the adapter vanished answers 22
  PolicyAfterUnplugIsRefused,        // setPipePolicy on a vanished adapter answers 22
};

class ContractBackend {
public:
  virtual ~ContractBackend() = default;

  // Makes the adapter present; called by the fixture's SetUp, so it may GTEST_SKIP or ASSERT.
  virtual void plugIn() = 0;
  virtual UsbPlatform &platform() = 0;
  // The adapter vanishes: its path leaves the list, its transfers fail.
  virtual void unplug() = 0;
  // The adapter hands the host this bulk IN packet (1 to 64 bytes).
  virtual void injectInPacket(const Bytes &packet) = 0;
  // The bulk OUT packets the adapter took, in order; nullopt when the backend cannot show them.
  virtual std::optional<std::vector<Bytes>> outPackets() = 0;
  // Why this backend does not keep the promise; null when it does.
  virtual const char *excuse(Promise) const { return nullptr; }
};

} // namespace canalusb::contract
