/*
 * Builds the raw bytes an emulated device returns for its descriptors, all from one DeviceShape.
 * Multi-byte fields are appended low byte first, and lengths not known up front are written as
 * zero and patched once the bytes exist. The pieces must agree: the string indexes in the device
 * descriptor match stringDescriptor(), and the BOS states the size of the set that
 * msOs20DescriptorSet() builds.
 */
#include "emulated_descriptors.h"

#include <cstdio>

namespace canalusb::umockdev_test {
namespace {

constexpr uint8_t STRING_MANUFACTURER = 1;
constexpr uint8_t STRING_PRODUCT = 2;
constexpr uint8_t STRING_SERIAL = 3;

void put16(Bytes &out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value));
  out.push_back(static_cast<uint8_t>(value >> 8));
}

void put32(Bytes &out, uint32_t value) {
  put16(out, static_cast<uint16_t>(value));
  put16(out, static_cast<uint16_t>(value >> 16));
}

void putUtf16(Bytes &out, std::u16string_view text) {
  for (char16_t unit : text) {
    put16(out, unit);
  }
}

std::u16string widen(const std::string &ascii) {
  return {ascii.begin(), ascii.end()};
}

// Overwrites two bytes that must already be present; it does not grow the buffer.
void patch16(Bytes &out, size_t offset, size_t value) {
  out[offset] = static_cast<uint8_t>(value);
  out[offset + 1] = static_cast<uint8_t>(value >> 8);
}

} // namespace

Bytes deviceDescriptor(const DeviceShape &shape) {
  Bytes d = {18, 0x01};
  put16(d, shape.bcdUsb);
  d.insert(d.end(), {0x00, 0x00, 0x00, 64}); // class in the interface, EP0 of 64 bytes
  put16(d, shape.vendorId);
  put16(d, shape.productId);
  put16(d, 0x0100);
  // Serial index 0 tells the host there is no serial string, matching the nullopt from
  // stringDescriptor().
  d.insert(d.end(), {STRING_MANUFACTURER, STRING_PRODUCT,
                     static_cast<uint8_t>(shape.serial ? STRING_SERIAL : 0), 1});
  return d;
}

// The total length of 32 is 9 + 9 + 7 + 7 and must change with any added descriptor; the 50 means
// 100 mA, in units of 2 mA.
Bytes configurationDescriptor(const DeviceShape &shape) {
  // clang-format off
  return {9, 0x02, 32, 0, 1, 1, 0, 0x80, 50,            // configuration
          9, 0x04, 0, 0, 2, shape.interfaceClass, 0, 0, 0, // interface 0
          7, 0x05, 0x01, 0x02, 64, 0, 0,                 // bulk OUT
          7, 0x05, 0x81, 0x02, 64, 0, 0};                // bulk IN
  // clang-format on
}

std::optional<Bytes> stringDescriptor(const DeviceShape &shape, uint8_t index) {
  std::u16string text;
  switch (index) {
  case 0:
    return Bytes{4, 0x03, 0x09, 0x04};
  case STRING_MANUFACTURER:
    text = u"canalusb tests";
    break;
  case STRING_PRODUCT:
    text = u"emulated CAN adapter";
    break;
  case STRING_SERIAL:
    if (!shape.serial) {
      return std::nullopt;
    }
    text = *shape.serial;
    break;
  default:
    return std::nullopt;
  }
  // The length is one byte, so the text may hold at most 126 units; the 8 units of A1B2C3D4 give 2
  // + 16 = 18.
  Bytes d = {static_cast<uint8_t>(2 + 2 * text.size()), 0x03};
  putUtf16(d, text);
  return d;
}

std::optional<Bytes> bosDescriptor(const DeviceShape &shape) {
  if (shape.bcdUsb < 0x0201) {
    return std::nullopt;
  }
  Bytes d = {5, 0x0F, 0, 0, 1};
  d.insert(d.end(), {7, 0x10, 0x02, 0x00, 0x00, 0x00, 0x00}); // USB 2.0 extension
  if (!shape.guidProperty.empty()) {
    // The second capability adds 28 bytes, taking the total from 12 to 40.
    d[4] = 2;
    d.insert(d.end(), {28, 0x10, 0x05, 0x00});
    d.insert(d.end(), {0xDF, 0x60, 0xDD, 0xD8, 0x89, 0x45, 0xC7, 0x4C, 0x9C, 0xD2, 0x65, 0x9D, 0x9E,
                       0x64, 0x8A, 0x9F});
    put32(d, 0x06030000); // Windows 8.1
    put16(d, static_cast<uint16_t>(msOs20DescriptorSet(shape).size()));
    d.insert(d.end(), {MS_OS_20_VENDOR_CODE, 0});
  }
  patch16(d, 2, d.size());
  return d;
}

Bytes msOs20DescriptorSet(const DeviceShape &shape) {
  Bytes d;
  put16(d, 10);
  put16(d, 0x00); // set header
  put32(d, 0x06030000);
  put16(d, 0); // total length, patched below
  put16(d, 20);
  put16(d, 0x03); // compatible id
  d.insert(d.end(), {'W', 'I', 'N', 'U', 'S', 'B', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  if (!shape.guidProperty.empty()) {
    const bool multi = shape.guidProperty == "DeviceInterfaceGUIDs";
    std::u16string name = widen(shape.guidProperty);
    name.push_back(0);
    std::u16string value = widen(shape.interfaceGuid);
    value.push_back(0);
    // REG_MULTI_SZ ends its list with an extra null, after the one closing the string.
    if (multi) {
      value.push_back(0);
    }
    const size_t start = d.size();
    put16(d, 0); // length, patched below
    put16(d, 0x04);
    put16(d, multi ? 7 : 1);
    put16(d, static_cast<uint16_t>(2 * name.size()));
    putUtf16(d, name);
    put16(d, static_cast<uint16_t>(2 * value.size()));
    putUtf16(d, value);
    // Counts from the property's own length field: the default shape gives 8 + 42 + 2 + 80 = 132.
    patch16(d, start, d.size() - start);
  }
  // With the default shape this is 10 + 20 + 132 = 162 bytes, the size the BOS announces.
  patch16(d, 8, d.size());
  return d;
}

std::string hex(const Bytes &bytes) {
  std::string out;
  // Room for two digits and the terminator snprintf writes.
  char digits[3];
  for (uint8_t b : bytes) {
    std::snprintf(digits, sizeof digits, "%02X", b);
    out += digits;
  }
  return out;
}

} // namespace canalusb::umockdev_test
