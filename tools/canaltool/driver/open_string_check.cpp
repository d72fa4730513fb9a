/*
 * Explains why an open string would be refused, field by field. The text is stripped of white
 * space, cut at semicolons and checked from left to right; the first fault found ends the check
 * with a message in problem, while accepted stays false. Numbers go through a lenient reader and
 * are then narrowed to 16 or 8 bits, so it is the narrowed value that is judged. What was read
 * before the fault, such as the device id, stays in the result.
 */
#include "driver/open_string_check.h"

#include <climits>
#include <iterator>
#include <vector>

namespace canaltool {
namespace {

constexpr size_t MAX_OPEN_STRING_BYTES = 100;
constexpr size_t SERIAL_LENGTH = 8;
constexpr uint32_t MAX_PRESCALER = 1024;
constexpr uint16_t TABLE_RATES[] = {10, 20, 50, 100, 125, 250, 500, 1000};

// White space as the driver strips it: ASCII controls 9-13, space, U+0085 and U+00A0.
std::string withoutWhiteSpace(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
      continue;
    }
    // In UTF-8 both of these characters are 0xC2 and one more byte, so the pair is dropped
    // together; any other character that starts with 0xC2 keeps both bytes.
    if (c == 0xC2 && i + 1 < text.size()) {
      const unsigned char next = static_cast<unsigned char>(text[i + 1]);
      if (next == 0x85 || next == 0xA0) {
        ++i;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Empty pieces are dropped, so later fields move up: "1;;500" gives two tokens, and 500 is then
// taken as the serial.
std::vector<std::string> tokens(const std::string &text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    if (end > start) {
      out.push_back(text.substr(start, end - start));
    }
    start = end + 1;
  }
  return out;
}

// wcstol in base 10: optional sign, digits, saturating at the 32-bit limits; 0 otherwise.
int32_t readNumber(const std::string &token) {
  size_t i = 0;
  bool negative = false;
  if (i < token.size() && (token[i] == '+' || token[i] == '-')) {
    negative = token[i] == '-';
    ++i;
  }
  int64_t value = 0;
  for (; i < token.size() && token[i] >= '0' && token[i] <= '9'; ++i) {
    value = value * 10 + (token[i] - '0');
    // Clamped at every digit so that a long run of them cannot overflow 64 bits; the cap is
    // 2147483648, one above INT32_MAX, so that -2147483648 can still be reached.
    if (value > static_cast<int64_t>(INT32_MAX) + 1) {
      value = static_cast<int64_t>(INT32_MAX) + 1;
    }
  }
  if (negative) {
    return static_cast<int32_t>(-value < INT32_MIN ? INT32_MIN : -value);
  }
  return static_cast<int32_t>(value > INT32_MAX ? INT32_MAX : value);
}

// UTF-16 code units of a UTF-8 text: one per character, two above U+FFFF.
size_t utf16Length(const std::string &text) {
  size_t units = 0;
  for (unsigned char c : text) {
    // Continuation bytes (10xxxxxx) add nothing; a lead byte of 0xF0 or more starts a four-byte
    // character, which takes a surrogate pair.
    if ((c & 0xC0) != 0x80) {
      units += c >= 0xF0 ? 2 : 1;
    }
  }
  return units;
}

struct TimingField {
  const char *name;
  uint32_t low;
  uint32_t high;
  uint32_t bits;
};

constexpr TimingField TIMING_FIELDS[] = {
    {"tseg1", 1, 16, 8}, {"tseg2", 1, 8, 8}, {"sjw", 1, 4, 8}, {"prescaler", 0, MAX_PRESCALER, 16}};

std::string fieldText(size_t index, const char *name) {
  return "field " + std::to_string(index + 1) + " (" + name + ")";
}

} // namespace

OpenStringReading readOpenString(const std::string &text) {
  OpenStringReading reading;
  if (text.size() > MAX_OPEN_STRING_BYTES) {
    reading.problem = "the open string is " + std::to_string(text.size()) +
                      " bytes long; at most 100 are allowed";
    return reading;
  }
  const std::vector<std::string> fields = tokens(withoutWhiteSpace(text));
  if (fields.empty()) {
    reading.problem = fieldText(0, "device id") + " is missing";
    return reading;
  }
  // The low 16 bits are read as signed: 65535 becomes -1 and 40000 becomes -25536.
  reading.deviceId = static_cast<int16_t>(static_cast<uint16_t>(readNumber(fields[0])));
  if (fields.size() < 2) {
    reading.problem = fieldText(1, "serial") + " is missing";
    return reading;
  }
  reading.serial = fields[1];
  if (utf16Length(fields[1]) != SERIAL_LENGTH) {
    reading.problem = fieldText(1, "serial") + " '" + fields[1] + "' has " +
                      std::to_string(utf16Length(fields[1])) + " characters; it needs exactly 8";
    return reading;
  }
  if (fields.size() < 3) {
    reading.problem = fieldText(2, "bit rate") + " is missing";
    return reading;
  }
  // Cut to 16 bits before the look-up: 66036 is taken as 500, while 65536 or text without leading
  // digits gives 0, which selects explicit timing.
  const uint16_t rate = static_cast<uint16_t>(readNumber(fields[2]));
  if (rate != 0) {
    for (uint16_t known : TABLE_RATES) {
      if (known == rate) {
        reading.accepted = true;
        return reading;
      }
    }
    reading.problem = fieldText(2, "bit rate") + " '" + fields[2] +
                      "' is not one of 10, 20, 50, 100, 125, 250, 500, 1000 kbit/s "
                      "(or 0 for explicit timing)";
    return reading;
  }
  // All four fields must be present before any value is judged: "1;SIM00001;0;99" is reported as
  // lacking field 5 (tseg2), not for 99 being above 16.
  for (size_t i = 0; i < std::size(TIMING_FIELDS); ++i) {
    const TimingField &field = TIMING_FIELDS[i];
    const size_t index = 3 + i;
    if (fields.size() <= index) {
      reading.problem = fieldText(index, field.name) + " is missing (bit rate 0 needs "
                                                       "TSEG1;TSEG2;SJW;PRESCALER)";
      return reading;
    }
  }
  for (size_t i = 0; i < std::size(TIMING_FIELDS); ++i) {
    const TimingField &field = TIMING_FIELDS[i];
    const size_t index = 3 + i;
    const uint32_t mask = field.bits == 8 ? 0xFFu : 0xFFFFu;
    // The mask comes before the range check, so 257 passes as a tseg1 of 1, while -1 becomes 255
    // and is out of range.
    const uint32_t value = static_cast<uint32_t>(readNumber(fields[index])) & mask;
    if (value < field.low || value > field.high) {
      reading.problem = fieldText(index, field.name) + " '" + fields[index] + "' is out of range " +
                        std::to_string(field.low) + " to " + std::to_string(field.high);
      return reading;
    }
  }
  reading.accepted = true;
  return reading;
}

} // namespace canaltool
