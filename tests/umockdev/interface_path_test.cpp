/*
 * Pins down the exact text of the Windows-form paths that the libusb backend gives its devices,
 * using literal strings. A usable serial becomes the instance part of the path, and bus and port
 * numbers stand in for an unusable one.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backends/libusb/interface_path.h"

namespace canalusb::libusb_backend {
namespace {

TEST(InterfacePathTest, HasTheWindowsForm) {
  EXPECT_EQ(interfacePath(0x1209, 0xCA4E, u"A1B2C3D4"),
            u"\\\\?\\usb#vid_1209&pid_ca4e#A1B2C3D4#{fd361109-858d-4f6f-81ee-aab5d6cbf06b}");
}

TEST(InterfacePathTest, TakesOnlySerialsThatKeepThePiecesApart) {
  struct Case {
    std::u16string serial;
    bool usable;
  };
  // A USB string descriptor stores its length in one byte: 126 units need 2 + 2 * 126 = 254 bytes,
  // while 127 would need 256.
  const Case cases[] = {
      {u"A1B2C3D4", true},
      {u"ab cd-01", true},
      {u"", false},
      {u"AB#CD", false},
      {u"AB,CD", false},
      {u"AB\\CD", false},
      {u"AB\x1F", false},
      {u"caf\u00e9", false},
      {std::u16string(126, u'7'), true},
      {std::u16string(127, u'7'), false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(serialUsableAsInstance(c.serial), c.usable)
        << std::string(c.serial.begin(), c.serial.end());
  }
}

TEST(InterfacePathTest, NamesADeviceWithoutUsableSerialByItsLocation) {
  const std::vector<uint8_t> ports = {2, 3};
  EXPECT_EQ(locationInstance(1, ports), u"0&1-2.3");
  EXPECT_EQ(locationInstance(4, {}), u"0&4");
}

} // namespace
} // namespace canalusb::libusb_backend
