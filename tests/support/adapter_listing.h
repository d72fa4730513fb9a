// The text of the adapter listing's canalusbListAdapters, asked for as an application asks:
// the length first, then a buffer with room for the terminator.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace canalusb::testing {

using ListAdapters = int32_t (*)(char *buffer, uint32_t capacity);

inline std::string listingText(ListAdapters list) {
  const int32_t length = list(nullptr, 0);
  EXPECT_GE(length, 0);
  if (length < 0) {
    return {};
  }
  std::string text(static_cast<size_t>(length) + 1, '\0');
  EXPECT_EQ(list(text.data(), static_cast<uint32_t>(text.size())), length);
  text.resize(static_cast<size_t>(length));
  return text;
}

} // namespace canalusb::testing
