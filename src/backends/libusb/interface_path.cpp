/*
 * Builds each path by appending to a UTF-16 string, and keeps the '#' separators unambiguous by
 * refusing serials that contain one; a device whose serial is refused can be named by its bus and
 * ports instead.
 */
#include "backends/libusb/interface_path.h"

#include "usb/usb_platform.h"

namespace canalusb::libusb_backend {
namespace {

constexpr size_t MAX_SERIAL_UNITS = 126; // a string descriptor holds at most 126 units

void appendAscii(std::u16string &out, std::string_view ascii) {
  for (char c : ascii) {
    // Going through unsigned char keeps a byte above 0x7F from being sign-extended to 0xFFxx where
    // char is signed.
    out.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
  }
}

void appendHex4(std::u16string &out, uint16_t value) {
  static constexpr char digits[] = "0123456789abcdef";
  // Runs from the top nibble down without skipping zeros, so 0x002F gives "002f".
  for (int shift = 12; shift >= 0; shift -= 4) {
    out.push_back(static_cast<char16_t>(digits[(value >> shift) & 0xF]));
  }
}

void appendDecimal(std::u16string &out, unsigned value) {
  appendAscii(out, std::to_string(value));
}

} // namespace

bool serialUsableAsInstance(std::u16string_view serial) {
  if (serial.empty() || serial.size() > MAX_SERIAL_UNITS) {
    return false;
  }
  for (char16_t unit : serial) {
    if (unit < 0x20 || unit > 0x7E || unit == u',' || unit == u'#' || unit == u'\\') {
      return false;
    }
  }
  return true;
}

std::u16string locationInstance(uint8_t bus, std::span<const uint8_t> ports) {
  std::u16string out = u"0&";
  appendDecimal(out, bus);
  // Only the first port follows '-': bus 1 with ports 2 and 4 gives "0&1-2.4", and no ports give
  // "0&1".
  char16_t separator = u'-';
  for (uint8_t port : ports) {
    out.push_back(separator);
    appendDecimal(out, port);
    separator = u'.';
  }
  return out;
}

std::u16string interfacePath(uint16_t vendorId, uint16_t productId, std::u16string_view instance) {
  std::u16string path = u"\\\\?\\usb#vid_";
  appendHex4(path, vendorId);
  appendAscii(path, "&pid_");
  appendHex4(path, productId);
  path.push_back(u'#');
  path.append(instance);
  path.push_back(u'#');
  appendAscii(path, ADAPTER_CLASS_GUID_TEXT);
  return path;
}

} // namespace canalusb::libusb_backend
