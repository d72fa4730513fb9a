// UTF-16 text helpers that behave the same on every platform (wchar_t is 32 bits on Linux).
#pragma once

#include <cstddef>
#include <cstdint>

namespace canalusb::text {

inline constexpr char16_t REPLACEMENT_CHARACTER = 0xFFFD;

// Converts length bytes of UTF-8 to UTF-16 and appends a terminating zero. Malformed
// sequences become U+FFFD; nothing is rejected. Writes at most capacity units, terminator
// included; returns the number of units written before the terminator.
size_t utf8ToUtf16(const char *bytes, size_t length, char16_t *out, size_t capacity);

// U+0009..U+000D, U+0020, U+0085, U+00A0, the Unicode space separators and U+2028/U+2029.
bool isWhiteSpace(char16_t unit);

// Removes every white-space unit in place, keeping the order of the rest and the terminator.
void stripWhiteSpace(char16_t *s);

// wcstok_s over char16_t: skips leading delimiters, cuts the next token in place and keeps
// the position in *context. Returns null when no token is left.
char16_t *tokenize(char16_t *str, char16_t delimiter, char16_t **context);

// wcstol base 10 over char16_t: optional white space and sign, then digits; stops at the
// first non-digit; no digits reads as 0; saturates at the signed 32-bit limits.
int32_t readDecimal(const char16_t *s);

size_t length(const char16_t *s);
// Exact comparison of two zero-terminated strings.
bool equals(const char16_t *a, const char16_t *b);
// Copies src into dest of capacity units with a terminator; false when src had to be cut.
bool copyBounded(char16_t *dest, size_t capacity, const char16_t *src);

} // namespace canalusb::text
