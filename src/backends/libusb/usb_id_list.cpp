/*
 * Collects VID:PID pairs from a build-time string and an environment variable, both written as the
 * same comma-separated list. configuredUsbIds parses each with parseUsbIdList and puts the
 * environment's ids last; containsUsbId searches the result linearly. Duplicates are kept, which
 * makes no difference to that search.
 */
#include "backends/libusb/usb_id_list.h"

#include <algorithm>
#include <cstdlib>

#ifndef CANALUSB_BUILTIN_USB_IDS
#define CANALUSB_BUILTIN_USB_IDS ""
#endif

namespace canalusb::libusb_backend {
namespace {

// The result is a view into the caller's text, valid only as long as that text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

bool parseHex16(std::string_view s, uint16_t &out) {
  // Four digits at most keep the value within 0xFFFF, so the narrowing cast below loses nothing.
  if (s.empty() || s.size() > 4) {
    return false;
  }
  uint32_t value = 0;
  for (char c : s) {
    uint32_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return false;
    }
    value = value * 16 + digit;
  }
  out = static_cast<uint16_t>(value);
  return true;
}

bool parseEntry(std::string_view entry, UsbId &out) {
  const size_t colon = entry.find(':');
  if (colon == std::string_view::npos) {
    return false;
  }
  // Each half is trimmed, so "1209 : 0001" is accepted too. When the second half is malformed, the
  // vendor id has already been written, so out counts only if the result is true.
  return parseHex16(trim(entry.substr(0, colon)), out.vendorId) &&
         parseHex16(trim(entry.substr(colon + 1)), out.productId);
}

} // namespace

std::vector<UsbId> parseUsbIdList(std::string_view text) {
  std::vector<UsbId> ids;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    // Without a comma, the npos length takes all the remaining text as the last entry.
    const std::string_view entry = trim(text.substr(0, comma));
    UsbId id{};
    if (parseEntry(entry, id)) {
      ids.push_back(id);
    }
    if (comma == std::string_view::npos) {
      break;
    }
    text.remove_prefix(comma + 1);
  }
  return ids;
}

std::vector<UsbId> configuredUsbIds() {
  std::vector<UsbId> ids = parseUsbIdList(CANALUSB_BUILTIN_USB_IDS);
  if (const char *fromEnvironment = std::getenv("CANALUSB_USB_IDS")) {
    const std::vector<UsbId> more = parseUsbIdList(fromEnvironment);
    ids.insert(ids.end(), more.begin(), more.end());
  }
  return ids;
}

bool containsUsbId(const std::vector<UsbId> &ids, UsbId id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

} // namespace canalusb::libusb_backend
