/*
 * Pins down how a comma-separated list of hexadecimal id pairs is parsed, and that the list set in
 * CANALUSB_USB_IDS takes effect without a restart.
 */
#include <gtest/gtest.h>

#include <vector>

#include "backends/libusb/usb_id_list.h"

namespace canalusb::libusb_backend {
namespace {

TEST(UsbIdListTest, ParsesWellFormedEntriesAndSkipsTheRest) {
  struct Case {
    const char *text;
    std::vector<UsbId> ids;
  };
  // A malformed entry is dropped alone: "bad,1209:0001,dead:beef" still yields two ids. Blanks
  // around a number and either letter case are accepted; a fifth digit, a 0x prefix or a third
  // field is not.
  const Case cases[] = {
      {"1209:0001", {{0x1209, 0x0001}}},
      {"1209:0001,16c0:05DC", {{0x1209, 0x0001}, {0x16C0, 0x05DC}}},
      {" 1209 : ca4e , ", {{0x1209, 0xCA4E}}},
      {"0:1", {{0x0000, 0x0001}}},
      {"", {}},
      {",,", {}},
      {"1209", {}},
      {":0001", {}},
      {"1209:", {}},
      {"12090:0001", {}},
      {"12g9:0001", {}},
      {"0x1209:0001", {}},
      {"1209:0001:0002", {}},
      {"bad,1209:0001,dead:beef", {{0x1209, 0x0001}, {0xDEAD, 0xBEEF}}},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(parseUsbIdList(c.text), c.ids) << '"' << c.text << '"';
  }
}

TEST(UsbIdListTest, ReadsTheEnvironmentAtEachCall) {
  setenv("CANALUSB_USB_IDS", "1209:0001", 1);
  EXPECT_TRUE(containsUsbId(configuredUsbIds(), {0x1209, 0x0001}));
  // A list cached by the first call would fail both expectations below.
  setenv("CANALUSB_USB_IDS", "1209:0002", 1);
  EXPECT_FALSE(containsUsbId(configuredUsbIds(), {0x1209, 0x0001}));
  EXPECT_TRUE(containsUsbId(configuredUsbIds(), {0x1209, 0x0002}));
  unsetenv("CANALUSB_USB_IDS");
}

} // namespace
} // namespace canalusb::libusb_backend
