/*
 * Converts CAN frames between their text form and canalMsg. parseFrame clears the message, splits
 * the text at the first '#', gives the left part to parseIdentifier and the right part to
 * parseRemoteLength or parseData. These helpers write into the same message, so after a failure it
 * may be partly filled. formatFrame does the reverse and clamps lengths, because a canalMsg can
 * claim more bytes than its array holds.
 */
#include "common/frame_syntax.h"

#include <cstdio>

namespace canaltool {
namespace {

constexpr uint32_t MAX_STANDARD_ID = 0x7FF;
constexpr uint32_t MAX_EXTENDED_ID = 0x1FFFFFFF;
constexpr size_t STANDARD_ID_DIGITS = 3;
constexpr size_t EXTENDED_ID_DIGITS = 8;
constexpr unsigned MAX_DATA_BYTES = 8;

int hexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

bool parseIdentifier(const std::string &digits, canalMsg &message, std::string &error) {
  if (digits.size() != STANDARD_ID_DIGITS && digits.size() != EXTENDED_ID_DIGITS) {
    error = "the identifier needs 3 hex digits (standard) or 8 (extended)";
    return false;
  }
  uint32_t id = 0;
  for (char c : digits) {
    int nibble = hexValue(c);
    if (nibble < 0) {
      error = "the identifier is not hexadecimal";
      return false;
    }
    // Each digit shifts the earlier ones up four bits: "123" gives 0x1, 0x12, 0x123. Eight digits
    // just fill the 32 bits, so nothing is lost before the range check.
    id = (id << 4) | static_cast<uint32_t>(nibble);
  }
  // The digit count decides the kind, not the value: "00000123" is an extended frame with id
  // 0x123.
  const bool extended = digits.size() == EXTENDED_ID_DIGITS;
  if (id > (extended ? MAX_EXTENDED_ID : MAX_STANDARD_ID)) {
    error = extended ? "an extended identifier is at most 1FFFFFFF"
                     : "a standard identifier is at most 7FF";
    return false;
  }
  message.id = id;
  if (extended) {
    message.flags |= CANAL_IDFLAG_EXTENDED;
  }
  return true;
}

bool parseRemoteLength(const std::string &rest, canalMsg &message, std::string &error) {
  message.flags |= CANAL_IDFLAG_RTR;
  // A bare R keeps the length 0 that parseFrame's clearing left.
  if (rest.size() == 1) {
    return true;
  }
  if (rest.size() == 2 && rest[1] >= '0' && rest[1] <= '8') {
    message.sizeData = static_cast<uint8_t>(rest[1] - '0');
    return true;
  }
  error = "a remote request is R, optionally followed by one length digit 0 to 8";
  return false;
}

bool parseData(const std::string &rest, canalMsg &message, std::string &error) {
  unsigned count = 0;
  size_t i = 0;
  while (i < rest.size()) {
    // Dots are skipped only between bytes; in "1.2" the dot would be taken as a low digit and
    // rejected.
    if (rest[i] == '.') {
      ++i;
      continue;
    }
    // Checked before the store, so count never indexes past data[7].
    if (count == MAX_DATA_BYTES) {
      error = "more than 8 data bytes";
      return false;
    }
    int high = hexValue(rest[i]);
    // An odd digit at the end has no partner and becomes -1, which fails below.
    int low = i + 1 < rest.size() ? hexValue(rest[i + 1]) : -1;
    if (high < 0 || low < 0) {
      error = "each data byte needs two hex digits";
      return false;
    }
    message.data[count++] = static_cast<uint8_t>((high << 4) | low);
    i += 2;
  }
  message.sizeData = static_cast<uint8_t>(count);
  return true;
}

} // namespace

bool parseFrame(const std::string &text, canalMsg &message, std::string &error) {
  message = canalMsg{};
  const size_t hash = text.find('#');
  if (hash == std::string::npos) {
    error = "expected ID#DATA or ID#R";
    return false;
  }
  if (!parseIdentifier(text.substr(0, hash), message, error)) {
    return false;
  }
  const std::string rest = text.substr(hash + 1);
  if (!rest.empty() && rest[0] == '#') {
    error = "CAN FD frames (ID##...) are not supported";
    return false;
  }
  // Only a capital R marks a remote request; a small r reaches parseData and fails as a non-hex
  // digit.
  if (!rest.empty() && rest[0] == 'R') {
    return parseRemoteLength(rest, message, error);
  }
  return parseData(rest, message, error);
}

std::string formatFrame(const canalMsg &message) {
  char buffer[64];
  const bool extended = (message.flags & CANAL_IDFLAG_EXTENDED) != 0;
  int used = std::snprintf(buffer, sizeof buffer, extended ? "%08X#" : "%03X#",
                           static_cast<unsigned>(message.id));
  std::string text(buffer, static_cast<size_t>(used));
  if ((message.flags & CANAL_IDFLAG_RTR) != 0) {
    text += 'R';
    // Length 0 is written as plain R, which parses back to 0.
    if (message.sizeData > 0 && message.sizeData <= MAX_DATA_BYTES) {
      text += static_cast<char>('0' + message.sizeData);
    }
    return text;
  }
  // The clamp keeps the loop inside the data array.
  const unsigned length = message.sizeData < MAX_DATA_BYTES ? message.sizeData : MAX_DATA_BYTES;
  for (unsigned i = 0; i < length; ++i) {
    std::snprintf(buffer, sizeof buffer, "%02X", message.data[i]);
    text += buffer;
  }
  return text;
}

} // namespace canaltool
