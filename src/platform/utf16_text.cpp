/*
 * Converts UTF-8 to UTF-16 and works on zero-terminated UTF-16 strings one unit at a time, without
 * allocating. utf8ToUtf16 calls decodeOne for each code point, which turns a malformed stretch
 * into a replacement character, and then splits large code points into surrogate pairs.
 * isWhiteSpace is the single definition of white space behind both stripWhiteSpace and
 * readDecimal. Nothing is kept between calls; tokenize leaves its position with the caller.
 */
#include "platform/utf16_text.h"

#include <limits>

namespace canalusb::text {
namespace {

bool isContinuation(unsigned char byte) {
  return (byte & 0xC0u) == 0x80u;
}

// Decodes one code point at bytes[i]; returns the number of bytes consumed (at least 1)
// and stores the code point, or U+FFFD for a malformed sequence (its maximal prefix).
size_t decodeOne(const unsigned char *bytes, size_t length, size_t i, uint32_t *codePoint) {
  const unsigned char lead = bytes[i];
  if (lead < 0x80u) {
    *codePoint = lead;
    return 1;
  }
  size_t needed = 0;
  uint32_t value = 0;
  // These bounds apply to the second byte only. E0 and F0 raise the lower one to shut out overlong
  // forms; F4 lowers the upper one to stay within U+10FFFF.
  unsigned char low = 0x80u;
  unsigned char high = 0xBFu;
  if (lead >= 0xC2u && lead <= 0xDFu) {
    needed = 1;
    value = lead & 0x1Fu;
  } else if (lead >= 0xE0u && lead <= 0xEFu) {
    needed = 2;
    value = lead & 0x0Fu;
    if (lead == 0xE0u) {
      low = 0xA0u;
    } else if (lead == 0xEDu) {
      high = 0x9Fu; // no surrogates
    }
  } else if (lead >= 0xF0u && lead <= 0xF4u) {
    needed = 3;
    value = lead & 0x07u;
    if (lead == 0xF0u) {
      low = 0x90u;
    } else if (lead == 0xF4u) {
      high = 0x8Fu;
    }
  } else {
    *codePoint = REPLACEMENT_CHARACTER;
    return 1;
  }
  size_t used = 1;
  for (size_t k = 0; k < needed; ++k) {
    if (i + used >= length) {
      *codePoint = REPLACEMENT_CHARACTER;
      return used;
    }
    const unsigned char next = bytes[i + used];
    const unsigned char min = (k == 0) ? low : 0x80u;
    const unsigned char max = (k == 0) ? high : 0xBFu;
    // The offending byte is not consumed, so the next call decodes it afresh: E2 82 41 gives
    // U+FFFD and then 'A'.
    if (!isContinuation(next) || next < min || next > max) {
      *codePoint = REPLACEMENT_CHARACTER;
      return used;
    }
    // Each continuation byte adds six bits: E2 82 AC builds 0x2, 0x82 and then 0x20AC.
    value = (value << 6) | (next & 0x3Fu);
    ++used;
  }
  *codePoint = value;
  return used;
}

} // namespace

size_t utf8ToUtf16(const char *bytes, size_t length, char16_t *out, size_t capacity) {
  if (capacity == 0) {
    return 0;
  }
  const auto *data = reinterpret_cast<const unsigned char *>(bytes);
  size_t written = 0;
  size_t i = 0;
  while (i < length) {
    uint32_t codePoint = 0;
    i += decodeOne(data, length, i, &codePoint);
    const size_t units = codePoint >= 0x10000u ? 2 : 1;
    // Keeps room for the terminator and never splits a surrogate pair: with two units left, a pair
    // is dropped and the conversion ends there.
    if (written + units + 1 > capacity) {
      break;
    }
    if (units == 2) {
      // For U+1F600, v is 0xF600, which gives the units D83D and DE00.
      const uint32_t v = codePoint - 0x10000u;
      out[written++] = static_cast<char16_t>(0xD800u + (v >> 10));
      out[written++] = static_cast<char16_t>(0xDC00u + (v & 0x3FFu));
    } else {
      out[written++] = static_cast<char16_t>(codePoint);
    }
  }
  out[written] = 0;
  return written;
}

bool isWhiteSpace(char16_t unit) {
  if ((unit >= 0x0009 && unit <= 0x000D) || unit == 0x0020 || unit == 0x0085 || unit == 0x00A0) {
    return true;
  }
  if (unit < 0x0100) {
    return false;
  }
  return unit == 0x1680 || (unit >= 0x2000 && unit <= 0x200A) || unit == 0x2028 || unit == 0x2029 ||
         unit == 0x202F || unit == 0x205F || unit == 0x3000;
}

void stripWhiteSpace(char16_t *s) {
  if (s == nullptr) {
    return;
  }
  size_t write = 0;
  // write never passes read, so no unit is overwritten before it has been examined. The terminator
  // is copied before the loop ends.
  for (size_t read = 0;; ++read) {
    const char16_t unit = s[read];
    if (unit == 0 || !isWhiteSpace(unit)) {
      s[write++] = unit;
    }
    if (unit == 0) {
      break;
    }
  }
}

// Runs of delimiters count as one, so "a,,b" yields "a" and "b" and never an empty token. At the
// end *context rests on the terminator, so further calls with a null str keep returning null.
char16_t *tokenize(char16_t *str, char16_t delimiter, char16_t **context) {
  char16_t *position = (str != nullptr) ? str : *context;
  if (position == nullptr) {
    return nullptr;
  }
  while (*position == delimiter) {
    ++position;
  }
  if (*position == 0) {
    *context = position;
    return nullptr;
  }
  char16_t *token = position;
  while (*position != 0 && *position != delimiter) {
    ++position;
  }
  if (*position == delimiter) {
    *position = 0;
    ++position;
  }
  *context = position;
  return token;
}

int32_t readDecimal(const char16_t *s) {
  if (s == nullptr) {
    return 0;
  }
  while (isWhiteSpace(*s)) {
    ++s;
  }
  bool negative = false;
  if (*s == u'+' || *s == u'-') {
    negative = (*s == u'-');
    ++s;
  }
  constexpr int64_t maxMagnitude = int64_t{std::numeric_limits<int32_t>::max()} + 1;
  int64_t magnitude = 0;
  while (*s >= u'0' && *s <= u'9') {
    // Accumulation stops once the value exceeds 2^31, so it peaks at 21474836489 and cannot
    // overflow 64 bits however many digits follow.
    if (magnitude <= maxMagnitude) {
      magnitude = magnitude * 10 + (*s - u'0');
    }
    ++s;
  }
  if (negative) {
    return magnitude >= maxMagnitude ? std::numeric_limits<int32_t>::min()
                                     : static_cast<int32_t>(-magnitude);
  }
  return magnitude > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max()
                                                         : static_cast<int32_t>(magnitude);
}

size_t length(const char16_t *s) {
  size_t n = 0;
  while (s != nullptr && s[n] != 0) {
    ++n;
  }
  return n;
}

bool equals(const char16_t *a, const char16_t *b) {
  if (a == nullptr || b == nullptr) {
    return a == b;
  }
  while (*a != 0 && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}

// Returns false for a capacity of 0 without touching dest. With a capacity of 4, "abc" fits and
// returns true, while "abcd" is cut to "abc" and returns false.
bool copyBounded(char16_t *dest, size_t capacity, const char16_t *src) {
  if (capacity == 0) {
    return false;
  }
  size_t i = 0;
  for (; i + 1 < capacity && src[i] != 0; ++i) {
    dest[i] = src[i];
  }
  dest[i] = 0;
  return src[i] == 0;
}

} // namespace canalusb::text
