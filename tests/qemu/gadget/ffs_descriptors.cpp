/*
 * Builds the two blocks that GadgetAdapter::start writes to ep0. Each is appended field by field
 * to a Writer, least significant byte first, with a zero placeholder in its second word that
 * finish replaces by the total size. The order of the endpoint calls matters as much as their
 * contents, because the endpoint files are numbered by it.
 */
#include "ffs_descriptors.h"

#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>

namespace canalusb::qemu {
namespace {

constexpr uint8_t PADDING_OUT_ENDPOINTS = 3;
constexpr uint8_t ADAPTER_OUT = 0x01;
constexpr uint8_t ADAPTER_IN = 0x81;
constexpr uint16_t FULL_SPEED_PACKET = 64;
constexpr uint16_t HIGH_SPEED_PACKET = 512;
// The interface plus five endpoints, so 6. It must match what interfaceAtSpeed emits, since the
// header announces this count for each speed.
constexpr uint32_t DESCRIPTORS_PER_SPEED = 1 + PADDING_OUT_ENDPOINTS + 2;

class Writer {
public:
  void u8(uint8_t value) { bytes_.push_back(value); }
  void le16(uint16_t value) {
    u8(static_cast<uint8_t>(value));
    u8(static_cast<uint8_t>(value >> 8));
  }
  void le32(uint32_t value) {
    le16(static_cast<uint16_t>(value));
    le16(static_cast<uint16_t>(value >> 16));
  }
  // The total length, once everything is written, into the header's second word.
  std::vector<uint8_t> finish() {
    const auto length = static_cast<uint32_t>(bytes_.size());
    for (int i = 0; i < 4; ++i) {
      bytes_[4 + i] = static_cast<uint8_t>(length >> (8 * i));
    }
    return bytes_;
  }

private:
  std::vector<uint8_t> bytes_;
};

void bulkEndpoint(Writer &out, uint8_t address, uint16_t packetSize) {
  out.u8(USB_DT_ENDPOINT_SIZE);
  out.u8(USB_DT_ENDPOINT);
  out.u8(address);
  out.u8(USB_ENDPOINT_XFER_BULK);
  out.le16(packetSize);
  out.u8(0); // bInterval
}

void interfaceAtSpeed(Writer &out, uint16_t packetSize) {
  out.u8(USB_DT_INTERFACE_SIZE);
  out.u8(USB_DT_INTERFACE);
  out.u8(0); // bInterfaceNumber
  out.u8(0); // bAlternateSetting
  out.u8(PADDING_OUT_ENDPOINTS + 2);
  out.u8(USB_CLASS_VENDOR_SPEC);
  out.u8(0); // bInterfaceSubClass
  out.u8(0); // bInterfaceProtocol
  out.u8(0); // iInterface
  for (uint8_t k = 0; k < PADDING_OUT_ENDPOINTS; ++k) {
    // Declares 0x02, 0x03 and 0x04. Coming first, they take ep1 to ep3, which leaves ep4 and ep5
    // to the adapter's pair.
    bulkEndpoint(out, static_cast<uint8_t>(ADAPTER_OUT + 1 + k), packetSize);
  }
  bulkEndpoint(out, ADAPTER_OUT, packetSize);
  bulkEndpoint(out, ADAPTER_IN, packetSize);
}

} // namespace

// The header takes 20 bytes and each speed 9 + 5 * 7 = 44, so finish stores 108.
std::vector<uint8_t> functionfsDescriptors() {
  Writer out;
  out.le32(FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
  out.le32(0); // length, filled in by finish
  out.le32(FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC);
  out.le32(DESCRIPTORS_PER_SPEED);
  out.le32(DESCRIPTORS_PER_SPEED);
  interfaceAtSpeed(out, FULL_SPEED_PACKET);
  interfaceAtSpeed(out, HIGH_SPEED_PACKET);
  return out.finish();
}

std::vector<uint8_t> functionfsStrings() {
  Writer out;
  out.le32(FUNCTIONFS_STRINGS_MAGIC);
  out.le32(0);
  out.le32(0); // str_count
  out.le32(0); // lang_count
  return out.finish();
}

} // namespace canalusb::qemu
