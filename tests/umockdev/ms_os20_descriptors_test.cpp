// The MS OS 2.0 parsers take bytes from any device: well-formed sets are understood, and no
// truncation or corruption makes them read outside the buffer or loop.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "backends/libusb/ms_os20_descriptors.h"
#include "emulated_descriptors.h"
#include "usb/usb_platform.h"

namespace canalusb::libusb_backend {
namespace {

using umockdev_test::Bytes;
using umockdev_test::DeviceShape;

bool namesAdapterClass(const Bytes &set) {
  return descriptorSetNamesInterfaceClass(set, ADAPTER_CLASS_GUID_TEXT);
}

// Descriptor fields are little-endian, so the low byte goes first.
void put16(Bytes &out, size_t value) {
  out.push_back(static_cast<uint8_t>(value));
  out.push_back(static_cast<uint8_t>(value >> 8));
}

// Fills in a length field once the content it covers has been appended and its size is known.
void patch16(Bytes &out, size_t offset, size_t value) {
  out[offset] = static_cast<uint8_t>(value);
  out[offset + 1] = static_cast<uint8_t>(value >> 8);
}

// A registry property descriptor naming text, REG_MULTI_SZ unless single.
Bytes property(const char *name, std::vector<std::string> values, uint16_t type = 7) {
  // The length stays 0 until the last step. Type 4 marks a registry property.
  Bytes d = {0, 0, 0x04, 0};
  put16(d, type);
  const std::string nameText = name;
  // The name length counts bytes and includes the terminator: DeviceInterfaceGUIDs has 20
  // characters, which makes 2 * 21 = 42.
  put16(d, 2 * (nameText.size() + 1));
  for (char c : nameText) {
    put16(d, static_cast<uint8_t>(c));
  }
  put16(d, 0);
  Bytes data;
  for (const std::string &value : values) {
    for (char c : value) {
      put16(data, static_cast<uint8_t>(c));
    }
    put16(data, 0);
  }
  // An empty string ends a REG_MULTI_SZ list. One GUID of 38 characters therefore takes 38 + 1 + 1
  // units, or 80 bytes.
  put16(data, 0);
  put16(d, data.size());
  d.insert(d.end(), data.begin(), data.end());
  patch16(d, 0, d.size());
  return d;
}

// Wraps content so that it applies to one function only. The second length covers the 8-byte
// header as well as the content, and tells a parser where the function's scope ends.
Bytes functionSubset(uint8_t firstInterface, const Bytes &content) {
  Bytes d = {8, 0, 0x02, 0, firstInterface, 0};
  put16(d, 8 + content.size());
  d.insert(d.end(), content.begin(), content.end());
  return d;
}

// Puts the 10-byte set header in front of the parts. The total length at offset 8 includes the
// header, so an empty set announces 10.
Bytes set(std::initializer_list<Bytes> parts) {
  Bytes d = {10, 0, 0, 0, 0x00, 0x00, 0x03, 0x06, 0, 0};
  d.reserve(256);
  for (const Bytes &part : parts) {
    d.insert(d.end(), part.begin(), part.end());
  }
  patch16(d, 8, d.size());
  return d;
}

const std::string GUID = "{FD361109-858D-4F6F-81EE-AAB5D6CBF06B}";
const std::string OTHER_GUID = "{00000000-1111-2222-3333-444444444444}";

TEST(DescriptorSetTest, FindsTheAdapterClassWhereverItIsNamed) {
  struct Case {
    const char *name;
    Bytes set;
    bool names;
  };
  // Properties inside a function subset count only when it starts at interface 0. The scope ends
  // with the subset, so a property that follows the one for interface 1 counts again. Type 4 is
  // REG_DWORD, and substr(1, 36) cuts off both braces.
  const Case cases[] = {
      {"multi-string property", set({property("DeviceInterfaceGUIDs", {GUID})}), true},
      {"single-string property", set({property("DeviceInterfaceGUID", {GUID}, 1)}), true},
      {"lower-case name and guid",
       set({property("deviceinterfaceguids", {"{fd361109-858d-4f6f-81ee-aab5d6cbf06b}"})}), true},
      {"second of several guids", set({property("DeviceInterfaceGUIDs", {OTHER_GUID, GUID})}),
       true},
      {"another class only", set({property("DeviceInterfaceGUIDs", {OTHER_GUID})}), false},
      {"another property", set({property("FriendlyName", {GUID})}), false},
      {"not a string type", set({property("DeviceInterfaceGUIDs", {GUID}, 4)}), false},
      {"guid without braces", set({property("DeviceInterfaceGUIDs", {GUID.substr(1, 36)})}), false},
      {"function of interface 0",
       set({functionSubset(0, property("DeviceInterfaceGUIDs", {GUID}))}), true},
      {"function of interface 1 only",
       set({functionSubset(1, property("DeviceInterfaceGUIDs", {GUID}))}), false},
      {"after the function of interface 1",
       set({functionSubset(1, property("DeviceInterfaceGUIDs", {OTHER_GUID})),
            property("DeviceInterfaceGUIDs", {GUID})}),
       true},
      {"empty set", set({}), false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(namesAdapterClass(c.set), c.names) << c.name;
  }
}

TEST(DescriptorSetTest, RejectsMalformedSets) {
  // Every set here starts as one that the test above accepts, so a rejection can only come from
  // the single change made to it.
  Bytes zeroLength = set({property("DeviceInterfaceGUIDs", {GUID})});
  // Goes in right after the set header. A parser that advances by the descriptor's own length
  // would stay on this one forever. The total is corrected afterwards, so the zero length is the
  // only error.
  zeroLength.insert(zeroLength.begin() + 10, {0, 0, 0x03, 0}); // wLength 0 before the property
  patch16(zeroLength, 8, zeroLength.size());

  Bytes nameTooLong = set({property("DeviceInterfaceGUIDs", {GUID})});
  // Offset 6 of the property, after its length, type and data type, holds the name length.
  patch16(nameTooLong, 10 + 6, 0xFFFF);

  Bytes dataTooLong = set({property("DeviceInterfaceGUIDs", {GUID})});
  // The data length follows the 8 bytes of fields and the 42-byte name.
  patch16(dataTooLong, 10 + 8 + 42, 0xFFFF);

  Bytes wrongHeader = set({property("DeviceInterfaceGUIDs", {GUID})});
  wrongHeader[2] = 0x01;

  Bytes announcedShort = set({property("DeviceInterfaceGUIDs", {GUID})});
  // The whole set has 10 + 132 = 142 bytes.
  patch16(announcedShort, 8, 20); // the property lies beyond the announced total

  for (const Bytes *malformed :
       {&zeroLength, &nameTooLong, &dataTooLong, &wrongHeader, &announcedShort}) {
    EXPECT_FALSE(namesAdapterClass(*malformed));
  }
}

TEST(BosDescriptorTest, FindsTheDescriptorSetRequest) {
  DeviceShape shape;
  const Bytes bos = *umockdev_test::bosDescriptor(shape);
  const std::optional<DescriptorSetRequest> request = findDescriptorSetRequest(bos);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->vendorCode, umockdev_test::MS_OS_20_VENDOR_CODE);
  EXPECT_EQ(request->totalLength, umockdev_test::msOs20DescriptorSet(shape).size());
  EXPECT_EQ(bosTotalLength(bos), bos.size());

  // Without the property there is still a BOS descriptor, but it has no platform capability that
  // leads to a descriptor set.
  shape.guidProperty.clear();
  EXPECT_FALSE(findDescriptorSetRequest(*umockdev_test::bosDescriptor(shape)))
      << "only a USB 2.0 extension capability";
}

TEST(BosDescriptorTest, TakesTheSetForTheNewestWindowsVersion) {
  // The capability length of 36 is 20 bytes up to the end of the UUID plus two entries of 8. The
  // newer entry comes first, so a parser that simply keeps the last one fails.
  Bytes bos = {5,    0x0F, 0,    0,    1,    36,   0x10, 0x05, 0x00, 0xDF, 0x60, 0xDD, 0xD8,
               0x89, 0x45, 0xC7, 0x4C, 0x9C, 0xD2, 0x65, 0x9D, 0x9E, 0x64, 0x8A, 0x9F};
  bos.insert(bos.end(), {0x00, 0x00, 0x00, 0x0A, 0x40, 0x00, 0x11, 0x00}); // Windows 10, code 0x11
  bos.insert(bos.end(), {0x00, 0x00, 0x03, 0x06, 0x30, 0x00, 0x22, 0x00}); // 8.1, code 0x22
  patch16(bos, 2, bos.size());
  const std::optional<DescriptorSetRequest> request = findDescriptorSetRequest(bos);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->vendorCode, 0x11);
  EXPECT_EQ(request->totalLength, 0x40);
}

TEST(BosDescriptorTest, RejectsMalformedHeadersAndCapabilities) {
  const Bytes good = *umockdev_test::bosDescriptor(DeviceShape{});
  struct Case {
    const char *name;
    size_t offset;
    uint8_t value;
  };
  // The offsets follow the layout of the good descriptor: a 5-byte header, a 7-byte USB 2.0
  // extension, then the platform capability at 12 with its UUID at 16. A capability length of 20
  // ends right after the UUID and leaves no room for a set entry.
  const Case cases[] = {
      {"descriptor type", 1, 0x02},
      {"bLength below the header", 0, 4},
      {"total below the header", 2, 3},
      {"zero capability length", 12, 0},
      {"capability past the end", 12, 0xF0},
      {"another platform uuid", 16, 0x00},
      {"capability too short for the set information", 12, 20},
  };
  for (const Case &c : cases) {
    Bytes bad = good;
    // The total is a 16-bit field, so both bytes are written to make it exactly 3.
    if (c.offset == 2) {
      patch16(bad, 2, c.value);
    } else {
      bad[c.offset] = c.value;
    }
    EXPECT_FALSE(findDescriptorSetRequest(bad)) << c.name;
  }
  // Three bytes end in the middle of the total length, which takes up offsets 2 and 3.
  EXPECT_FALSE(bosTotalLength(Bytes{5, 0x0F, 0x21}));
}

// Every prefix and every single-byte corruption of well-formed descriptors: the parsers stay
// inside the buffer (the sanitizer builds check this) and never loop.
TEST(ParserRobustnessTest, SurvivesEveryTruncationAndByteCorruption) {
  const Bytes goodSet = umockdev_test::msOs20DescriptorSet(DeviceShape{});
  const Bytes goodBos = *umockdev_test::bosDescriptor(DeviceShape{});
  // No particular result is expected for damaged input. The count only shows that the parsers
  // recognised something, as they should at least for the full-length prefixes.
  size_t understood = 0;
  for (const Bytes *good : {&goodSet, &goodBos}) {
    for (size_t length = 0; length <= good->size(); ++length) {
      // Copied into a buffer of its own size, so that reading one byte too far leaves the
      // allocation and a sanitizer notices. Cutting the length short inside the original would
      // hide that.
      const Bytes prefix(good->begin(), good->begin() + static_cast<ptrdiff_t>(length));
      understood += namesAdapterClass(prefix) ? 1 : 0;
      understood += findDescriptorSetRequest(prefix) ? 1 : 0;
    }
    for (size_t i = 0; i < good->size(); ++i) {
      for (uint8_t value : {0x00, 0x01, 0x7F, 0xFF}) {
        Bytes corrupted = *good;
        corrupted[i] = value;
        understood += namesAdapterClass(corrupted) ? 1 : 0;
        understood += findDescriptorSetRequest(corrupted) ? 1 : 0;
      }
    }
  }
  EXPECT_GT(understood, 0u);
}

} // namespace
} // namespace canalusb::libusb_backend
